import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '@/i18n/en/index'
import { expiryBadge, stateLabel, onceEach } from '@/lib/labels'

const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } as any })
const { t, te } = i18n.global as any

describe('stateLabel', () => {
  it.each([
    ['READY_FOR_SALE', 'Ready for sale'],
    ['SOME_NEW_STATE', 'SOME_NEW_STATE'],
    ['', ''],
    [null, ''],
  ])('%s reads %s', (code, want) => {
    expect(stateLabel(t, te, code as any)).toBe(want)
  })
  it('shows the caller own text for an empty code', () => {
    expect(stateLabel(t, te, '', '—')).toBe('—')
  })
})

describe('expiryBadge', () => {
  const now = new Date('2026-06-01T00:00:00Z').getTime()
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(now)
  })
  afterEach(() => vi.useRealTimers())
  const at = (days: number) => new Date(now + days * 86_400_000).toISOString()

  it.each([
    [-2, 'destructive', 'Expired'],
    [0, 'destructive', 'Expired'],
    [1, 'warning', 'Expiring soon · 1d'],
    [30, 'warning', 'Expiring soon · 30d'],
    [31, 'success', 'Valid'],
  ])('%s days gives %s', (days, variant, text) => {
    expect(expiryBadge(t, at(days))).toEqual({ variant, text })
  })
  it('is null without a date', () => {
    expect(expiryBadge(t, '0001-01-01T00:00:00Z')).toBeNull()
  })
})

describe('onceEach', () => {
  it('asks for a plain key once and passes keys with named values on every time', () => {
    const t = vi.fn((key: string, named?: Record<string, unknown>) => (named ? `${key}:${named.n}` : key.toUpperCase()))
    const once = onceEach(t)
    expect([once('a'), once('a'), once('b'), once('a')]).toEqual(['A', 'A', 'B', 'A'])
    expect(t.mock.calls.map((c) => c[0])).toEqual(['a', 'b'])
    expect([once('c', { n: 1 }), once('c', { n: 2 })]).toEqual(['c:1', 'c:2'])
    expect(t).toHaveBeenCalledTimes(4)
  })
})
