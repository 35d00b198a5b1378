import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { daysLeft, formatDate, formatSize, websiteUrl } from '@/lib/format'

describe('formatSize', () => {
  it.each([
    [0, '0 B'],
    [undefined, '0 B'],
    [null, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1.5 * 1024 * 1024, '1.5 MB'],
    [1024 ** 3, '1.0 GB'],
    // GB is the largest unit.
    [2 * 1024 ** 4, '2048.0 GB'],
  ])('%s gives %s', (n, want) => {
    expect(formatSize(n as any)).toBe(want)
  })
})

describe('formatDate', () => {
  it.each([
    [undefined, false, '—'],
    ['', false, '—'],
    ['not a date', false, '—'],
    // The engine's zero time stands for "never".
    ['0001-01-01T00:00:00Z', false, '—'],
    ['0001-01-01T00:00:00Z', true, '—'],
  ])('%s (time %s) gives %s', (v, t, want) => {
    expect(formatDate(v as any, t as boolean)).toBe(want)
  })

  it('shows the local date, and with time the local hours and minutes', () => {
    const d = new Date(2026, 2, 7, 9, 5, 30)
    expect(formatDate(d.toISOString())).toBe('2026-03-07')
    expect(formatDate(d.toISOString(), true)).toBe('2026-03-07 09:05')
    expect(formatDate(d.getTime(), true)).toBe('2026-03-07 09:05')
  })
})

describe('daysLeft', () => {
  const now = new Date('2026-06-01T12:00:00Z').getTime()
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(now)
  })
  afterEach(() => vi.useRealTimers())

  it.each([
    [now + 25 * 3600_000, 2],
    [now + 1, 1],
    [now + 24 * 3600_000, 1],
    [now, 0],
    [now - 1, 0],
    [now - 3 * 86_400_000, -3],
  ])('%s gives %s', (t, want) => {
    expect(daysLeft(new Date(t).toISOString())).toBe(want)
  })

  it.each([[undefined], [''], ['garbage'], ['0001-01-01T00:00:00Z']])('%s gives null', (v) => {
    expect(daysLeft(v as any)).toBeNull()
  })
})

describe('websiteUrl', () => {
  afterEach(() => {
    localStorage.clear()
    delete (globalThis as any).VELLUMAR_WEBSITE
    delete (globalThis as any).BRINDLECART_WEBSITE
  })

  it('puts English visitors under /en and trims the base', () => {
    ;(globalThis as any).VELLUMAR_WEBSITE = 'https://example.test//'
    expect(websiteUrl('docs')).toBe('https://example.test/docs')
    localStorage.setItem('bc-locale', 'en')
    expect(websiteUrl('docs')).toBe('https://example.test/en/docs')
    expect(websiteUrl('/en/docs')).toBe('https://example.test/en/docs')
    expect(websiteUrl()).toBe('https://example.test/en/index.html')
  })

  it('falls back to the older global', () => {
    ;(globalThis as any).BRINDLECART_WEBSITE = 'https://old.test'
    expect(websiteUrl('/x')).toBe('https://old.test/x')
  })
})
