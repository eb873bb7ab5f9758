// Small text edits of a library's modules, made as esbuild loads them. A patch names the modules it
// edits by a pattern of their path and lists [find, replace] pairs; each `find` must occur exactly
// once in the module, and every patch must meet a module during the build, or the build fails: the
// library changed shape and the edits must be looked at again.
import fs from 'node:fs';

// The text with the edits made; `name` says which module, in errors.
export function patchText(text, edits, name) {
  let result = text;
  for (const [find, replace] of edits) {
    const at = result.indexOf(find);
    if (at < 0 || result.indexOf(find, at + 1) >= 0) {
      throw new Error(`${name}: expected the text once, found it ${at < 0 ? 'nowhere' : 'more than once'}: ${JSON.stringify(find)}`);
    }
    result = result.slice(0, at) + replace + result.slice(at + find.length);
  }
  return result;
}

// Reads modules with the patches that match their path made, and remembers which patches met one.
export function patchedSource(patches) {
  const met = new Set();
  const find = (file) => patches.filter((patch) => patch.path.test(file.split('\\').join('/')));
  return {
    // The module's patched text, or null when no patch names it.
    read(file) {
      const matching = find(file);
      if (matching.length === 0) return null;
      let text = fs.readFileSync(file, 'utf8');
      for (const patch of matching) {
        text = patchText(text, patch.edits, file);
        met.add(patch);
      }
      return text;
    },
    // Fails when a patch met no module.
    checkAllMet() {
      const unmet = patches.filter((patch) => !met.has(patch));
      if (unmet.length) throw new Error(`no module matched ${unmet.map((patch) => patch.path).join(', ')}`);
    },
  };
}

// An esbuild plugin that loads the patched modules of `source` (from patchedSource).
export function sourcePatchPlugin(source) {
  return {
    name: 'source-patches',
    setup(build) {
      build.onLoad({ filter: /\.m?js$/ }, (args) => {
        const contents = source.read(args.path);
        return contents === null ? undefined : { contents, loader: 'js' };
      });
    },
  };
}
