'use strict';
// ESLint's checks (`npm run lint`): its recommended rules, Node's globals,
// and the conventions of this code that a tool can see. TypeScript files are
// left to tsc (the consumer check) and Prettier.
const js = require('@eslint/js');
const globals = require('globals');
const { builtinModules } = require('node:module');

// Core modules by their node: names, so that a package of the same name can
// never stand in for one; assertions from node:assert/strict alone.
const coreModules = {
  meta: {
    type: 'problem',
    schema: [],
    messages: {
      prefix: "core module '{{name}}': name it 'node:{{name}}'",
      strict: "'{{name}}': use 'node:assert/strict', the one flavour of assertions here",
    },
  },
  create(context) {
    const core = new Set(builtinModules.filter((name) => !name.startsWith('_')));
    const check = (node) => {
      if (!node || node.type !== 'Literal' || typeof node.value !== 'string') return;
      const name = node.value;
      if (core.has(name) && !name.startsWith('node:')) context.report({ node, messageId: 'prefix', data: { name } });
      else if (name === 'node:assert') context.report({ node, messageId: 'strict', data: { name } });
    };
    const isRequire = (callee) =>
      (callee.type === 'Identifier' && callee.name === 'require') ||
      (callee.type === 'MemberExpression' &&
        callee.object.type === 'Identifier' &&
        callee.object.name === 'require' &&
        callee.property.name === 'resolve');
    return {
      CallExpression: (node) => isRequire(node.callee) && check(node.arguments[0]),
      ImportDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
    };
  },
};

module.exports = [
  // using.mjs holds `using` declarations (Node 24), which this parser does not read yet.
  { ignores: ['build/**', 'prebuilds/**', '.cache/**', 'node_modules/**', 'scripts/consumer/using.mjs'] },
  js.configs.recommended,
  {
    files: ['**/*.js', '**/*.cjs', '**/*.mjs'],
    languageOptions: { ecmaVersion: 2023, globals: { ...globals.node } },
    plugins: { qhb: { rules: { 'core-modules': coreModules } } },
    rules: {
      'qhb/core-modules': 'error',
      'no-unused-vars': [
        'error',
        { args: 'after-used', argsIgnorePattern: '^_', caughtErrors: 'none', ignoreRestSiblings: true },
      ],
      'no-var': 'error',
      'prefer-const': ['error', { destructuring: 'all' }],
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      strict: ['error', 'global'],
    },
  },
  { files: ['**/*.js', '**/*.cjs'], languageOptions: { sourceType: 'commonjs' } },
  { files: ['**/*.mjs'], languageOptions: { sourceType: 'module' } },
];
