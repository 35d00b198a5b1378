// The files of a built console folder, in a fixed order, for the build's
// scripts that go over all of them.
import { readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'

export function walk(dir) {
  const files = []
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name)
    if (statSync(p).isDirectory()) files.push(...walk(p))
    else files.push(p)
  }
  return files
}
