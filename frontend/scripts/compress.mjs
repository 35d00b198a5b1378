// Writes a gzip form beside every text file of the built console (name +
// ".gz"), once at build time, for the engine to send to clients that accept
// gzip. Only forms that save something are kept. The output is the same for
// the same input (no name or time in the gzip header), so the embedded tree
// and its hash change only when the console does.
// Usage: node compress.mjs <dist folder>
import { readFileSync, writeFileSync } from 'node:fs'
import { constants, gzipSync } from 'node:zlib'
import { walk } from './tree.mjs'

const [dist] = process.argv.slice(2)
if (!dist) {
  console.error('usage: compress.mjs <dist>')
  process.exit(2)
}

const TEXT = /\.(js|mjs|css|html|svg|json)$/
// Below this a reply fits in one packet either way.
const MIN_SIZE = 512


for (const file of walk(dist)) {
  if (!TEXT.test(file)) continue
  const plain = readFileSync(file)
  if (plain.length < MIN_SIZE) continue
  const gz = gzipSync(plain, { level: constants.Z_BEST_COMPRESSION })
  if (gz.length > plain.length * 0.9) continue
  writeFileSync(file + '.gz', gz)
}
