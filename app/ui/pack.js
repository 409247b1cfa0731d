// @ts-check
// Packs the built page for embedding: each file Brotli-compressed (quality 11,
// window 22), a GResource list that stores the streams as they are, and a C++
// table of the path keys, content types and the script's policy hash.
// Usage: node pack.js <built page folder> <output folder>
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, extname, join, relative } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [dist, out] = process.argv.slice(2);
if (!dist || !out) throw new Error('usage: pack.js <dist> <out>');

/** @param {string} folder @returns {string[]} */
function files(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

/** @type {Record<string, { type: string, order: number }>} */
const kinds = {
  '.js': { type: 'text/javascript', order: 0 },
  '.css': { type: 'text/css', order: 1 },
  '.html': { type: 'text/html', order: 2 },
  '.png': { type: 'image/png', order: 3 },
};

const entries = files(dist)
  .map((path) => {
    const kind = kinds[extname(path)];
    if (!kind) throw new Error(`the page build made a file of no known type: ${path}`);
    return { path, key: '/' + relative(dist, path).split('\\').join('/'), ...kind };
  })
  .sort((a, b) => a.order - b.order || a.key.localeCompare(b.key));

const scripts = entries.filter((e) => e.type === 'text/javascript');
if (scripts.length !== 1) throw new Error(`the page build must make one script, not ${scripts.length}`);
const script = readFileSync(/** @type {{ path: string }} */ (scripts[0]).path);
const hash = `'sha256-${createHash('sha256').update(script).digest('base64')}'`;

mkdirSync(join(out, 'packed'), { recursive: true });
const resources = [];
const table = [];
for (const entry of entries) {
  const stored = brotliCompressSync(readFileSync(entry.path), {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
    },
  });
  const packed = join('packed', entry.key.slice(1) + '.br');
  mkdirSync(dirname(join(out, packed)), { recursive: true });
  writeFileSync(join(out, packed), stored);
  resources.push(`    <file alias="${entry.key.slice(1)}">${packed}</file>`);
  table.push(`    {"${entry.key}", "${entry.type}"},`);
}

/** Writes only when the text changed, so the build does not redo what depends on it. */
function writeIfChanged(/** @type {string} */ path, /** @type {string} */ text) {
  try {
    if (readFileSync(path, 'utf8') === text) return;
  } catch {}
  writeFileSync(path, text);
}

writeIfChanged(
  join(out, 'page.gresource.xml'),
  `<?xml version="1.0" encoding="UTF-8"?>\n<gresources>\n  <gresource prefix="/lumbrel/page">\n${resources.join('\n')}\n  </gresource>\n</gresources>\n`,
);
writeIfChanged(
  join(out, 'page_table.inc'),
  `// Made by app/ui/pack.js from the page build.\n#define LUMBREL_PAGE_FILES \\\n${table.join(' \\\n')}\n#define LUMBREL_PAGE_SCRIPT_HASH "${hash}"\n`,
);
