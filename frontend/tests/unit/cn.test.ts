import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { describe, expect, it } from 'vitest'
import { twMerge } from 'tailwind-merge'
import { cn } from '@/components/ui/cn'

// Every class the kit can hand to cn(): the words of every string in the
// kit's sources that call it.
function kitVocabulary(): string[] {
  const dir = join(import.meta.dirname, '../../src/components/ui')
  const words = new Set<string>()
  for (const f of readdirSync(dir)) {
    if (!/\.(vue|ts)$/.test(f)) continue
    const src = readFileSync(join(dir, f), 'utf8')
    if (!/\bcn\(/.test(src) || f === 'cn.ts') continue
    for (const m of src.matchAll(/'([^'\n]*)'|"([^"\n]*)"|`([^`]*)`/g))
      for (const w of (m[1] ?? m[2] ?? m[3]).split(/\s+/)) if (w) words.add(w)
  }
  return [...words]
}

describe('cn', () => {
  it('merges like the full library for every pair of the kit classes', () => {
    const words = kitVocabulary()
    // The vocabulary really is the kit's: variant and size classes of the
    // button and the badge are in it.
    for (const w of ['px-0', 'px-4', 'size-8', 'h-9', 'opacity-50', 'text-[11px]', 'rounded-full'])
      expect(words).toContain(w)
    const differ: string[] = []
    for (const a of words)
      for (const b of words) {
        const list = `${a} ${b}`
        if (cn(a, b) !== twMerge(list)) differ.push(`${list} → ${cn(a, b)} (full: ${twMerge(list)})`)
      }
    expect(differ.slice(0, 10)).toEqual([])
    // Every pair of the vocabulary through both libraries: seconds of work
    // that a loaded machine stretches well past the default bound.
  }, 120_000)

  it.each([
    [['h-9 px-4', 'px-0'], 'h-9 px-0'],
    [['p-0', 'px-3'], 'p-0 px-3'],
    [['px-3', 'p-0'], 'p-0'],
    [['h-9', 'size-8'], 'size-8'],
    [['text-[13px]', 'text-fg'], 'text-[13px] text-fg'],
    [['hover:opacity-90', 'opacity-50', false, null], 'hover:opacity-90 opacity-50'],
    [['mono drag-region', 'mono'], 'mono drag-region mono'],
  ])('%j gives %s', (inputs, want) => {
    expect(cn(...(inputs as string[]))).toBe(want)
    expect(cn(...(inputs as string[]))).toBe(twMerge(...(inputs as string[])))
  })
})
