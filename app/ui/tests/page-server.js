// @ts-check
// Serves a built page folder on 127.0.0.1 for the screenshot scripts.
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

/**
 * Serves `dist` under the same policy the shell sends, so the page is seen working under it.
 * @param {string} dist the built page folder
 * @returns {Promise<{ port: number, close: () => void }>}
 */
export async function servePage(dist) {
  const script = readdirSync(join(dist, 'assets')).find((name) => name.endsWith('.js')) ?? '';
  const hash = createHash('sha256').update(readFileSync(join(dist, 'assets', script))).digest('base64');
  const policy = `default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-${hash}'`;
  const server = createServer((request, response) => {
    const path = (request.url ?? '/').split('?')[0] ?? '/';
    // Chromium asks for a favicon the page has none of.
    if (path === '/favicon.ico') return void response.writeHead(204).end();
    try {
      const body = readFileSync(join(dist, path === '/' ? 'index.html' : path));
      const type = types[/** @type {keyof typeof types} */ (extname(path) || '.html')] ?? 'application/octet-stream';
      response.writeHead(200, { 'Content-Type': type, 'Content-Security-Policy': policy });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(null)));
  const address = server.address();
  return { port: typeof address === 'object' && address ? address.port : 0, close: () => server.close() };
}
