import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '@/i18n/en/index'
import { agreementLabel, codeLabel, dataTypeLabel, expiryBadge, stateLabel, onceEach } from '@/lib/labels'
import { checkHint, checkTitle, readyToSubmit } from '@/lib/readiness'
import { localizeTerritories, territoryName } from '@/lib/territories'

const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } as any })
const { t, te } = i18n.global as any

describe('stateLabel', () => {
  it.each([
    ['READY_FOR_SALE', 'Ready for sale'],
    ['READY_TO_SUBMIT', 'Ready to submit'],
    ['INVITED', 'Invited'],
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

describe('the names of codes', () => {
  it.each([
    ['iapTypes', 'CONSUMABLE', '', 'Consumable'],
    ['groupTypes', 'EXTERNAL', '', 'External'],
    ['releaseTypes', 'MANUAL', '', 'Manual release'],
    ['iapTypes', 'SOMETHING_NEW', '', 'SOMETHING_NEW'],
    ['iapTypes', 'SOMETHING_NEW', 'As sent', 'As sent'],
    ['iapTypes', '', '—', '—'],
  ])('%s %s reads %s', (kind, code, fallback, want) => expect(codeLabel(t, te, kind, code, fallback)).toBe(want))

  it.each([
    ['NSPrivacyCollectedDataTypePreciseLocation', 'Precise location'],
    ['PRECISE_LOCATION', 'Precise location'],
    ['NSPrivacyCollectedDataTypeDeviceID', 'Device ID'],
    ['NSPrivacyCollectedDataTypeSomethingNew', 'NSPrivacyCollectedDataTypeSomethingNew'],
  ])('data type %s reads %s', (code, want) => expect(dataTypeLabel(t, te, code)).toBe(want))

  it.each([
    [{ id: 'apple-developer', title: '中文标题' }, 'Apple Developer Program License Agreement'],
    [{ id: 'terms', title: '用户服务协议' }, 'Terms of Service'],
    [{ id: 'asc-42', title: 'Paid Apps' }, 'Paid Apps'],
  ])('agreement %j reads %s', (a, want) => expect(agreementLabel(t, te, a)).toBe(want))

  it('names readiness checks by key, keeps the engine words for an unknown one, and offers review only when all passed', () => {
    expect(checkTitle(t, te, { key: 'privacy', title: '隐私' })).toBe('Privacy policy URL')
    expect(checkHint(t, te, { key: 'privacy', hint: 'x' })).toBe('Set Privacy Policy URL under App Info.')
    expect(checkTitle(t, te, { key: 'future', title: 'A new check' })).toBe('A new check')
    expect(readyToSubmit({ score: 87, checks: [{ ok: true }, { ok: false }] })).toBe(false)
    expect(readyToSubmit({ score: 100, checks: [{ ok: true }, { ok: true }] })).toBe(true)
    expect(readyToSubmit({ score: 100, checks: [] })).toBe(true)
    expect(readyToSubmit(null)).toBe(false)
  })

  it.each([
    ['JPN', 'en', 'Japan'],
    ['JPN', 'zh-CN', '日本'],
    ['DEU', 'zh-CN', '德国'],
    ['XYZ', 'en', 'XYZ'],
  ])('territory %s in %s is %s', (code, locale, want) => expect(territoryName(code, locale)).toBe(want))

  it('names ALL by the text given and keeps the engine name for a code the browser does not know', () => {
    const list = localizeTerritories([{ code: 'ALL', name: 'All territories' }, { code: 'CHN', name: 'China mainland' }, { code: 'QQQ', name: 'Elsewhere' }], 'zh-CN', '所有国家或地区')
    expect(list.map((x) => x.name)).toEqual(['所有国家或地区', '中国', 'Elsewhere'])
  })
})
