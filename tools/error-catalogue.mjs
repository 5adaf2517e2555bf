// Turns data/error-catalogue.json, the one file of the error catalogue, into the interface's
// module. The core builds the same bytes in, so the file's layout is checked here as strictly as
// its content: a file the core would hold differently from the interface fails the build.

import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

// Test environments may give this module a URL of their own; its folder is what counts.
const HERE = import.meta.dirname ?? dirname(fileURLToPath(import.meta.url));
export const CATALOGUE_FILE = resolve(HERE, '../data/error-catalogue.json');
export const CATALOGUE_MODULE_ID = 'virtual:zel-error-catalogue';

const FIRST_LINE = '{"schemaVersion":1,"errors":[';
const LAST_LINE = ']}';

function fail(message) {
  throw new Error(`error catalogue: ${message}`);
}

/** The catalogue object of the file's text, after checking one entry per line and CR LF line ends. */
export function parseErrorCatalogue(text) {
  if (!text.endsWith('\r\n')) fail('the text must end with CR LF');
  const lines = text.slice(0, -2).split('\r\n');
  lines.forEach((line, index) => {
    if (line.includes('\n') || line.includes('\r')) fail(`line ${index + 1} has a line end other than CR LF`);
  });
  if (lines.length < 3 || lines[0] !== FIRST_LINE || lines[lines.length - 1] !== LAST_LINE) {
    fail('the entries must stand between the lines {"schemaVersion":1,"errors":[ and ]}');
  }
  const errors = lines.slice(1, -1).map((line, index, all) => {
    const last = index === all.length - 1;
    if (!last && !line.endsWith(',')) fail(`entry ${index + 1} must end with a comma`);
    let entry;
    try {
      entry = JSON.parse(last ? line : line.slice(0, -1));
    } catch {
      fail(`entry ${index + 1} is not one JSON value on its line`);
    }
    if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) fail(`entry ${index + 1} is no object`);
    return entry;
  });
  const catalogue = JSON.parse(text);
  if (JSON.stringify(catalogue.errors) !== JSON.stringify(errors)) fail('the lines do not read as the whole text');
  return catalogue;
}

/** The source of the module that the interface imports as CATALOGUE_MODULE_ID. */
export function errorCatalogueModule(text) {
  return `export default ${JSON.stringify(parseErrorCatalogue(text))};\n`;
}

/** A Vite plugin serving the catalogue module, rebuilt whenever the data file changes. */
export function errorCataloguePlugin() {
  const resolved = `\0${CATALOGUE_MODULE_ID}`;
  return {
    name: 'zel-error-catalogue',
    resolveId(id) {
      return id === CATALOGUE_MODULE_ID ? resolved : undefined;
    },
    load(id) {
      if (id !== resolved) return undefined;
      this.addWatchFile(CATALOGUE_FILE);
      return errorCatalogueModule(readFileSync(CATALOGUE_FILE, 'utf8'));
    },
  };
}
