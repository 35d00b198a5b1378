// Turns the built console folder into a C++ source: every file as a string
// literal, and the function that hands the tree to the engine.
// Usage: node embed.mjs <dist folder> <output .cpp>
import { readFileSync, writeFileSync, renameSync } from 'node:fs'
import { relative, sep } from 'node:path'
import { walk } from './tree.mjs'

const [dist, out] = process.argv.slice(2)
if (!dist || !out) {
  console.error('usage: embed.mjs <dist> <out.cpp>')
  process.exit(2)
}


const files = walk(dist)
if (!files.some((f) => relative(dist, f) === 'index.html')) {
  console.error(`embed: ${dist} holds no index.html`)
  process.exit(1)
}

// Literals are cut into pieces well below the compilers' limits on the
// length of one string literal.
function literal(buf) {
  const parts = []
  let cur = ''
  for (const b of buf) {
    if (b >= 0x20 && b < 0x7f && b !== 0x22 && b !== 0x5c && b !== 0x3f) cur += String.fromCharCode(b)
    else cur += '\\' + b.toString(8).padStart(3, '0')
    if (cur.length > 4000) {
      parts.push(cur)
      cur = ''
    }
  }
  parts.push(cur)
  return parts.map((p) => `    "${p}"`).join('\n')
}

let src = `// Generated from the built console; do not edit.
#include <map>
#include <string>
#include <string_view>

#include "engine/core/server.h"
#include "net/file_server.h"
#include "webui/webui.h"

namespace vellumar::webui {
namespace {
`
const entries = []
files.forEach((f, i) => {
  const buf = readFileSync(f)
  const name = relative(dist, f).split(sep).join('/')
  src += `// ${name}\nconstexpr char kFile${i}[] =\n${literal(buf)};\n`
  entries.push(`      {"${name}", std::string_view(kFile${i}, ${buf.length})},`)
})
src += `}  // namespace

std::shared_ptr<net::FileSystem> Tree() {
  static const std::shared_ptr<net::FileSystem> tree = net::MemFS(Files());
  return tree;
}

const std::map<std::string, std::string_view>& Files() {
  static const std::map<std::string, std::string_view> files = {
${entries.join('\n')}
  };
  return files;
}

void RegisterEmbedded() { engine::RegisterEmbeddedUI(Tree()); }

}  // namespace vellumar::webui
`
writeFileSync(out + '.tmp', src)
renameSync(out + '.tmp', out)
