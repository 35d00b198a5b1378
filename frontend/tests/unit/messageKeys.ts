// The message keys the console's code names, found in its source text, and
// those of them a message bundle lacks.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'

export const SRC = join(import.meta.dirname, '../../src')

// Every source file of the console but the bundles themselves.
export function sources(dir = SRC, out: string[] = []): string[] {
  for (const f of readdirSync(dir)) {
    const p = join(dir, f)
    if (statSync(p).isDirectory()) {
      if (f !== 'i18n') sources(p, out)
    } else if (/\.(vue|ts)$/.test(f)) out.push(p)
  }
  return out
}

export interface UsedKey {
  key: string
  // Named where only a key can stand (the first argument of t() or te(), a
  // column's heading): it is a key whatever its group. Other texts count as
  // keys only when they start with a group of the bundles.
  sure: boolean
}

// The keys one source text names: the first argument of each t(), $t(),
// te() and i18n.global.t() (any quotes), a column definition's `header`,
// and every key-shaped text in single quotes or backticks (tables of keys
// handed to t() later). Double quotes are left out of the last: in a
// template they hold expressions such as `errors.errors.name`.
export function keysIn(text: string): UsedKey[] {
  const out: UsedKey[] = []
  for (const m of text.matchAll(/(?:(?<![\w.$])|(?<=\bglobal\.))(?:\$t|t|te)\(\s*(['"`])([A-Za-z][\w.${}]*)\1/g)) out.push({ key: m[2], sure: true })
  for (const m of text.matchAll(/\bheader:\s*(['"`])([A-Za-z][\w.${}]*)\1/g)) out.push({ key: m[2], sure: true })
  for (const m of text.matchAll(/(['`])([A-Za-z]+\.[\w.${}]+)\1/g)) out.push({ key: m[2], sure: false })
  return out
}

const at = (bundle: any, key: string) => key.split('.').reduce((o: any, s) => (o == null ? o : o[s]), bundle)

// Whether a bundle holds the key: a text for a whole key, a group of texts
// for the fixed head of a key built at run time ("states.${code}").
export function holds(bundle: Record<string, unknown>, key: string): boolean {
  if (!key.includes('${')) return typeof at(bundle, key) === 'string'
  const head = key.slice(0, key.indexOf('${'))
  const node = at(bundle, head.slice(0, head.lastIndexOf('.')))
  return node !== null && typeof node === 'object'
}

// The keys of `files` (path → text) that a bundle lacks, as "bundle key (file)".
export function missingKeys(files: Record<string, string>, bundles: Record<string, Record<string, unknown>>): string[] {
  const groups = new Set(Object.values(bundles).flatMap((b) => Object.keys(b)))
  const out: string[] = []
  for (const [file, text] of Object.entries(files)) {
    const keys = new Set<string>()
    for (const { key, sure } of keysIn(text)) {
      if (!key.includes('.')) continue
      if (sure || groups.has(key.split('.')[0])) keys.add(key)
    }
    for (const key of keys) for (const [name, bundle] of Object.entries(bundles)) if (!holds(bundle, key)) out.push(`${name} ${key} (${file})`)
  }
  return out
}

export function sourceTexts(): Record<string, string> {
  return Object.fromEntries(sources().map((f) => [f.slice(SRC.length + 1), readFileSync(f, 'utf8')]))
}
