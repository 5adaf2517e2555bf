// Sends the page's first script out as a classic script at the end of the body instead of a module in the head.
// The web engine compiles and starts a classic script as soon as its parser reaches it, in one step; a module is
// analysed when it arrives and linked and run only after the document is parsed. The first frame comes about 10 ms
// sooner on the launcher's window.
//
// The views loaded later stay modules. What they import from the first script (the Svelte runtime among it) they
// read from one frozen object that the first script leaves on the global object. That object holds a copy of each
// export, not a live binding, so the build stops when an export could still change once the first script has run:
// each must be declared once at the top of the script and never assigned afterwards. Only a first script that
// imports nothing is converted; a build of several pages shares chunks between them and keeps its modules.
//
// The functions take the bundler's parser (`parse(code)` gives an ESTree program with offsets).

export const FIRST_SCRIPT_EXPORTS = '__zelFirstScript';

function fail(message) {
  throw new Error(`first script: ${message}`);
}

/** The names a binding pattern declares or assigns. */
function patternNames(pattern, out = []) {
  switch (pattern?.type) {
    case 'Identifier':
      out.push(pattern.name);
      break;
    case 'ObjectPattern':
      for (const property of pattern.properties) patternNames(property.type === 'RestElement' ? property.argument : property.value, out);
      break;
    case 'ArrayPattern':
      for (const element of pattern.elements) patternNames(element, out);
      break;
    case 'AssignmentPattern':
      patternNames(pattern.left, out);
      break;
    case 'RestElement':
      patternNames(pattern.argument, out);
      break;
  }
  return out;
}

const isFunction = (node) => node.type === 'FunctionDeclaration' || node.type === 'FunctionExpression' || node.type === 'ArrowFunctionExpression';

/** The child nodes of `node`, in source order. */
function childrenOf(node) {
  const children = [];
  for (const [key, value] of Object.entries(node)) {
    if (key === 'type' || value === null || typeof value !== 'object') continue;
    for (const item of Array.isArray(value) ? value : [value]) if (item && typeof item.type === 'string') children.push(item);
  }
  return children;
}

/** Every `var` declared in `node` outside the functions and class static blocks it holds (each a scope for them). */
function hoistedNames(node, names) {
  if (node.type === 'VariableDeclaration' && node.kind === 'var') for (const declarator of node.declarations) patternNames(declarator.id, names);
  for (const child of childrenOf(node)) if (!isFunction(child) && child.type !== 'StaticBlock') hoistedNames(child, names);
}

/** The statements whose lexical declarations belong to `node`'s own scope. */
function lexicalStatements(node) {
  switch (node.type) {
    case 'BlockStatement':
    case 'StaticBlock':
      return node.body;
    case 'SwitchStatement':
      return node.cases.flatMap((branch) => branch.consequent);
    case 'ForStatement':
      return node.init ? [node.init] : [];
    case 'ForInStatement':
    case 'ForOfStatement':
      return [node.left];
    default:
      return [];
  }
}

/** The names `node` declares for its own scope; none when it opens no scope. */
function scopeNames(node) {
  const names = [];
  if (isFunction(node)) {
    for (const parameter of node.params) patternNames(parameter, names);
    if (node.type === 'FunctionExpression' && node.id) names.push(node.id.name);
    hoistedNames(node.body, names);
  } else if (node.type === 'StaticBlock') {
    for (const statement of node.body) hoistedNames(statement, names);
  } else if (node.type === 'CatchClause') {
    patternNames(node.param, names);
  } else if (node.type === 'ClassExpression' && node.id) {
    names.push(node.id.name);
  }
  for (const statement of lexicalStatements(node)) {
    if (statement.type === 'VariableDeclaration' && statement.kind !== 'var')
      for (const declarator of statement.declarations) patternNames(declarator.id, names);
    if ((statement.type === 'FunctionDeclaration' || statement.type === 'ClassDeclaration') && statement.id) names.push(statement.id.name);
  }
  return names;
}

/** The names an assignment, an update or a loop without a declaration writes. */
function assignedNames(node) {
  if (node.type === 'AssignmentExpression') return patternNames(node.left);
  if (node.type === 'UpdateExpression') return patternNames(node.argument);
  if ((node.type === 'ForInStatement' || node.type === 'ForOfStatement') && node.left.type !== 'VariableDeclaration')
    return patternNames(node.left);
  return [];
}

/**
 * One walk over `program`: the top-level names that some code assigns (an inner binding of the same name hides
 * them), the `import.meta` expressions, and whether the program waits at its top.
 */
function surveyOf(program) {
  const survey = { assigned: new Set(), metas: [], waitsAtTop: false };
  const visit = (node, scopes, insideFunction) => {
    const own = scopeNames(node);
    const inner = own.length > 0 ? [...scopes, new Set(own)] : scopes;
    const inFunction = insideFunction || isFunction(node);
    for (const name of assignedNames(node)) if (!inner.some((scope) => scope.has(name))) survey.assigned.add(name);
    if (node.type === 'MetaProperty') survey.metas.push(node);
    if (!inFunction && (node.type === 'AwaitExpression' || (node.type === 'ForOfStatement' && node.await))) survey.waitsAtTop = true;
    for (const child of childrenOf(node)) visit(child, inner, inFunction);
  };
  for (const statement of program.body) visit(statement, [], false);
  return survey;
}

/** Applies each [start, end, replacement] to `text`. */
function spliced(text, edits) {
  let out = text;
  for (const [start, end, replacement] of [...edits].sort((a, b) => b[0] - a[0])) out = out.slice(0, start) + replacement + out.slice(end);
  return out;
}

/** The module `code` as a classic script that leaves its exports, frozen, on the global object. */
export function classicScriptOf(code, parse) {
  const program = parse(code);
  const declarations = new Map();
  const declare = (name) => declarations.set(name, (declarations.get(name) ?? 0) + 1);
  const edits = [];
  const exported = [];
  for (const node of program.body) {
    if (node.type === 'VariableDeclaration') {
      for (const declarator of node.declarations) patternNames(declarator.id).forEach(declare);
    } else if (node.type === 'FunctionDeclaration' || node.type === 'ClassDeclaration') {
      declare(node.id.name);
    } else if (node.type === 'ExportNamedDeclaration' && !node.declaration && !node.source) {
      for (const specifier of node.specifiers) exported.push([specifier.local.name, specifier.exported.name ?? specifier.exported.value]);
      edits.push([node.start, node.end, '']);
    } else if (/^(Import|Export)/.test(node.type)) {
      fail(`a classic script cannot hold its ${node.type}`);
    }
  }
  const survey = surveyOf(program);
  for (const [local, name] of exported) {
    if (declarations.get(local) !== 1 || survey.assigned.has(local)) fail(`the export ${name} (${local}) can change after the script has run`);
  }
  if (survey.waitsAtTop) fail('a classic script cannot wait at its top');
  for (const meta of survey.metas) edits.push([meta.start, meta.end, '__zelFirstScriptMeta']);
  const object = exported.map(([local, name]) => `${JSON.stringify(name)}:${local}`).join(',');
  return (
    `(()=>{'use strict';const __zelFirstScriptMeta={url:document.currentScript.src};${spliced(code, edits)}\n` +
    `Object.defineProperty(globalThis,${JSON.stringify(FIRST_SCRIPT_EXPORTS)},{value:Object.freeze({${object}})})})();\n`
  );
}

/** The module `code` with its imports from the first script (`path`, as the module names it) read from the global object. */
export function importsFromFirstScript(code, parse, path) {
  const edits = [];
  for (const node of parse(code).body) {
    if (node.type !== 'ImportDeclaration' || node.source.value !== path) continue;
    const names = node.specifiers.map((specifier) => {
      if (specifier.type !== 'ImportSpecifier') fail('a later script takes the first script as a whole');
      return `${JSON.stringify(specifier.imported.name ?? specifier.imported.value)}:${specifier.local.name}`;
    });
    edits.push([node.start, node.end, `const{${names.join(',')}}=globalThis.${FIRST_SCRIPT_EXPORTS};`]);
  }
  const out = spliced(code, edits);
  if (out.includes(path.slice(path.lastIndexOf('/') + 1))) fail('a later script still names the first script');
  return out;
}

function isConverted(chunk) {
  return chunk?.type === 'chunk' && chunk.isEntry && /[/\\]index\.html$/.test(chunk.facadeModuleId ?? '') && chunk.imports.length === 0;
}

/** The build's plugin: converts the first script and the imports from it, and moves its tag. */
export function classicFirstScript() {
  return {
    name: 'zel-classic-first-script',
    apply: 'build',
    generateBundle: {
      order: 'post',
      handler(_options, bundle) {
        const first = Object.values(bundle).find(isConverted);
        if (!first) return;
        const parse = (code) => this.parse(code);
        first.code = classicScriptOf(first.code, parse);
        const path = `./${first.fileName.slice(first.fileName.lastIndexOf('/') + 1)}`;
        for (const chunk of Object.values(bundle)) {
          if (chunk.type === 'chunk' && chunk !== first && chunk.imports.includes(first.fileName))
            chunk.code = importsFromFirstScript(chunk.code, parse, path);
        }
      },
    },
    transformIndexHtml: {
      order: 'post',
      handler(html, context) {
        if (context.path !== '/index.html' || !isConverted(context.chunk)) return html;
        const file = context.chunk.fileName;
        const tag = `<script type="module" crossorigin src="/${file}"></script>`;
        if (!html.includes(tag) || !html.includes('</body>')) fail('index.html holds no first script to move');
        return html.replace(tag, '').replace('</body>', () => `<script src="/${file}"></script>\n  </body>`);
      },
    },
  };
}
