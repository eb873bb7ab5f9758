// A WebKitWebDriver session for the page benchmarks, on MiniBrowser or on our own program:
// `call(method, route, body)` speaks to the driver and answers the value; `end()` closes the
// session and the driver. `options.args` are the browser's arguments (MiniBrowser's automation
// flag unless given), `options.env` extra environment for the driver and what it launches.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

// What our program sets on itself before GTK starts when the machine has no GPU render node (no GL
// set-up, no DMA-BUF renderer: the page paints without compositing), each only when unset. Another
// browser needs the same, or it measures another renderer: MiniBrowser composited on software GL
// here, with streaming frames two to three times as long as our window's. Set
// `WEBKIT_DISABLE_DMABUF_RENDERER=0 GDK_GL=` to measure that renderer on purpose.
function appRenderingEnv() {
  let entries = [];
  try {
    entries = fs.readdirSync('/dev/dri');
  } catch {}
  if (entries.some((name) => name.startsWith('renderD'))) return {};
  const env = {};
  for (const [name, value] of [['GDK_GL', 'disable'], ['WEBKIT_DISABLE_DMABUF_RENDERER', '1']]) {
    if (process.env[name] === undefined) env[name] = value;
  }
  return env;
}

async function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// `options.onErrorLine(line, at)`: each line the driver and what it launches write to standard
// error, with the Date.now() it arrived at.
export async function openWebKitSession(browser, scriptTimeoutMs, options = {}) {
  const port = await freePort();
  const stdio = ['ignore', 'ignore', options.onErrorLine ? 'pipe' : 'ignore'];
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio, env: { ...process.env, ...appRenderingEnv(), ...(options.env || {}) } });
  if (options.onErrorLine) {
    let rest = '';
    driver.stderr.setEncoding('utf8');
    driver.stderr.on('data', (chunk) => {
      const at = Date.now();
      const lines = (rest + chunk).split('\n');
      rest = lines.pop();
      for (const line of lines) options.onErrorLine(line, at);
    });
  }
  const endpoint = `http://127.0.0.1:${port}`;
  const call = async (method, route, body) => {
    const response = await fetch(endpoint + route, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
    const answer = await response.json();
    if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(answer.value)}`);
    return answer.value;
  };
  try {
    for (let i = 0; i < 200 && !(await fetch(endpoint + '/status').then(() => true, () => false)); i++) await new Promise((r) => setTimeout(r, 50));
    const { sessionId } = await call('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: browser, args: options.args || ['--automation'] } } },
    });
    const session = `/session/${sessionId}`;
    await call('POST', `${session}/timeouts`, { script: scriptTimeoutMs });
    return {
      session,
      call,
      end: async () => {
        try {
          await call('DELETE', session);
        } finally {
          driver.kill();
        }
      },
    };
  } catch (error) {
    driver.kill();
    throw error;
  }
}
