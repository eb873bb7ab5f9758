// Loads a library built as module chunks one chunk at a time, dependencies first. A module graph
// imported whole is evaluated in one task (the diagram library held the page for 50-200 ms);
// importing the chunks one by one evaluates each in a task of its own, since every fetch ends its
// task. `plan` names, for each chunk that is loaded on its own (the entry, and each target of a
// dynamic import), the chunks it needs in an order where each comes after its own dependencies,
// ending with itself.
export function chunkLoader(base, plan) {
  const imported = new Map();
  const importOnce = (name) => {
    let module = imported.get(name);
    if (!module) {
      module = import(new URL(name, base).href);
      imported.set(name, module);
    }
    return module;
  };
  // Answers the chunk's module namespace, as `import()` would.
  return async function load(name) {
    const order = plan[name];
    if (!order) throw new Error(`no such chunk: ${name}`);
    for (const chunk of order) await importOnce(chunk);
    return importOnce(name);
  };
}
