// A generated vault indexed for the real-window page benchmarks, and our own window on it.
// `prepareWindowVault` writes `notes` generated notes (the window_vault_gen target) and indexes them
// with `halvo-cli sync`; a work folder given is kept, and a later run uses its vault and index again.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function prepareWindowVault(build, notes, keptFolder, prefix) {
  const keep = Boolean(keptFolder);
  const work = keep ? path.resolve(keptFolder) : fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const vault = path.join(work, 'vault');
  const data = path.join(work, 'data', 'app.halvo.desktop');
  const indexed = path.join(work, 'indexed');
  if (!fs.existsSync(indexed)) {
    fs.rmSync(vault, { recursive: true, force: true });
    fs.rmSync(path.join(work, 'data'), { recursive: true, force: true });
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, '.halvo.json'), JSON.stringify({ notesDir: vault, dbPath: '.halvo/index.db' }));
    execFileSync(path.join(build, 'bin', 'window_vault_gen'), ['--notes', String(notes), '--out', vault], { stdio: 'inherit' });
    const started = Date.now();
    execFileSync(path.join(build, 'bin', 'halvo-cli'), ['--data-dir', data, 'sync'], { stdio: ['ignore', 'ignore', 'inherit'] });
    console.log(`indexed ${notes} notes in ${((Date.now() - started) / 1000).toFixed(1)} s; load average ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    // Written last: a folder with it holds a whole index.
    fs.writeFileSync(indexed, '');
  }
  return {
    work,
    vault,
    // The environment of our window on this vault (for the WebDriver session that launches it).
    env: { XDG_DATA_HOME: path.join(work, 'data'), XDG_CONFIG_HOME: path.join(work, 'config'), HALVO_TEST_AUTOMATION: '1', HALVO_DEV_LOG: '0' },
    cleanUp: () => {
      if (!keep) fs.rmSync(work, { recursive: true, force: true });
    },
  };
}
