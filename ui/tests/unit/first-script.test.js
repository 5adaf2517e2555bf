// @vitest-environment node
import { runInNewContext } from 'node:vm';
import { parseAst } from 'rolldown/parseAst';
import { describe, expect, test } from 'vitest';
import { FIRST_SCRIPT_EXPORTS, classicScriptOf, importsFromFirstScript } from '../../../tools/first-script.mjs';

const parse = (code) => parseAst(code);
const SOURCE = 'zel://app/assets/index-1.js';

/** What the converted script leaves on the global object when it runs as a page's script. */
function exportsOf(module) {
  const page = { document: { currentScript: { src: SOURCE } } };
  runInNewContext(classicScriptOf(module, parse), page);
  return page[FIRST_SCRIPT_EXPORTS];
}

describe('the first script as a classic script', () => {
  test('leaves its exports frozen on the global object, with import.meta naming the script', () => {
    const exported = exportsOf('const a=1;function f(){return a+1}var u=import.meta.url;export{a as A,f as F,u}');
    expect(exported.A).toBe(1);
    expect(exported.F()).toBe(2);
    expect(exported.u).toBe(SOURCE);
    expect(Object.isFrozen(exported)).toBe(true);
  });

  // A copy of a binding that code assigns later would go stale in the views that took it.
  test.each([
    ['assigned in a function', 'var a=1;function f(){a=2}export{a}'],
    ['counted up', 'let a=1;a++;export{a}'],
    ['declared twice', 'var a=1;var a=2;export{a}'],
    ['assigned by destructuring', 'var a;[a]=[1];export{a}'],
    ['assigned by a loop', 'let a=0;for(a of [1]);export{a}'],
    ['assigned in a class method', 'var a=1;class C{m(){a=2}}export{a}'],
    ['assigned beside a static block that has its own', 'var a=1;function f(){class C{static{var a}}a=2}export{a}'],
  ])('refuses an export %s', (_case, module) => {
    expect(() => classicScriptOf(module, parse)).toThrow(/can change/);
  });

  test.each([
    ['a parameter', 'var a=1;function f(a){a=2}export{a}'],
    ['a var of the function', 'var a=1;function f(){a=2;var a}export{a}'],
    ['a block binding', 'var a=1;{let a;a=2}export{a}'],
    ['a caught error', 'var a=1;try{}catch(a){a=2}export{a}'],
    ['a loop binding', 'var a=1;const f=()=>{for(let a=0;a<1;a++);};export{a}'],
    ['a var of a class static block', 'var a=1;class C{static{var a;a=2}}export{a}'],
  ])('accepts an export whose name only %s takes', (_case, module) => {
    expect(exportsOf(module).a).toBe(1);
  });

  test.each([
    ['an import', 'import{a}from"./b.js";export{a}'],
    ['a re-export', 'export*from"./b.js"'],
    ['a wait at its top', 'await 0;export{}'],
    ['a waiting loop at its top', 'for await(const a of []);export{}'],
  ])('refuses a module with %s', (_case, module) => {
    expect(() => classicScriptOf(module, parse)).toThrow(/first script/);
  });
});

describe('the imports of a later view', () => {
  test('read the first script from the global object', () => {
    const out = importsFromFirstScript('import{A as b,F}from"./index-1.js";import"./other.js";b(F);', parse, './index-1.js');
    expect(out).toBe(`const{"A":b,"F":F}=globalThis.${FIRST_SCRIPT_EXPORTS};import"./other.js";b(F);`);
  });

  test('refuse to take the first script as a whole', () => {
    expect(() => importsFromFirstScript('import*as m from"./index-1.js";m.A();', parse, './index-1.js')).toThrow(/as a whole/);
  });
});
