// Put into the diagram bundle beside the helper its async functions are lowered to, so that every
// `await` in the library can end the task: a continuation runs at once while the task has run for
// less than a slice, else first thing in a new task. Drawing a small diagram ran 60-160 ms in one
// task in WebKit; cut at its awaits it ends each task within a slice or a little over. Only the time
// at which the library's steps run changes, never their order.
// `__halvoSlicing.endSlice()` lets the bundle's own code make the next await end the task (see
// index.ts).
var __halvoSliceMs = 10;
var __halvoSliceStart = -Infinity;
var __halvoSliceWaiting = [];
var __halvoSliceChannel = null;
var __halvoSliced = (go) => {
  if (performance.now() - __halvoSliceStart < __halvoSliceMs) return go();
  __halvoSliceWaiting.push(go);
  if (__halvoSliceWaiting.length > 1) return undefined;
  if (!__halvoSliceChannel) {
    // A message is a task of its own without the clamping of nested zero-delay timers.
    __halvoSliceChannel = new MessageChannel();
    __halvoSliceChannel.port1.onmessage = () => {
      __halvoSliceStart = performance.now();
      const waiting = __halvoSliceWaiting;
      __halvoSliceWaiting = [];
      for (const next of waiting) __halvoSliced(next);
    };
  }
  __halvoSliceChannel.port2.postMessage(0);
  return undefined;
};
var __halvoSlicing = {
  endSlice() {
    __halvoSliceStart = -Infinity;
  },
};
