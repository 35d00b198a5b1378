import { describe, expect, it } from 'vitest'
import { createI18n } from 'vue-i18n'
import en from '@/i18n/en/index'
import { failureStatus, fileTotals, filterFiles, isAccepted, logLine, mergeDevices, offerRegistration, otaLink } from '@/pages/files/delivery'
import { countdown, effectiveState, sessionLink, stateView } from '@/pages/udid/udid'
import { addTags, channelBody, registerSample, sendSummary, shortToken } from '@/pages/push/push'
import { filingCert, keyDescription, plistRows, filterPlist, profileDays, profileDaysLeft, savedFileName, summaryRows } from '@/components/fileInspect'

const i18n = createI18n({ legacy: false, locale: 'en', messages: { en } as any })
const t = i18n.global.t as any

describe('accepted names', () => {
  it.each([
    ['App.IPA', true],
    ['tool.pkg', true],
    ['dist.PFX', true],
    ['cert.der', true],
    ['Shop.provisionprofile', true],
    ['notes.txt', false],
    ['archive.ipa.zip', false],
    ['ipa', false],
  ])('%s → %s', (name, want) => expect(isAccepted(name)).toBe(want))
})

describe('file list', () => {
  const rows = [
    { id: 'file_1', name: 'Shop.ipa', kind: 'ipa', size: 1000 },
    { id: 'file_2', name: 'push.p12', kind: 'p12', size: 24 },
    { id: 'file_abc', name: 'Info.plist', kind: 'plist', size: 0 },
  ]
  it.each([
    ['', 'all', ['file_1', 'file_2', 'file_abc']],
    ['  SHOP ', 'all', ['file_1']],
    ['p12', 'all', ['file_2']],
    ['abc', 'all', ['file_abc']],
    ['', 'plist', ['file_abc']],
    ['shop', 'plist', []],
  ])('search %j with kind %s', (q, kind, want) => expect(filterFiles(rows, q, kind).map((f) => f.id)).toEqual(want))
  it('totals ignore the filter', () => expect(fileTotals(rows)).toEqual({ size: 1024, ipa: 1 }))
})

describe('install link and devices', () => {
  it('prefers the trusted link; the upload page falls back to the manifest', () => {
    expect(otaLink({ https_itms_services: 'a', itms_services: 'b' })).toBe('a')
    expect(otaLink({ itms_services: 'b', manifest_url: 'c' })).toBe('b')
    expect(otaLink({ manifest_url: 'c' })).toBe('')
    expect(otaLink({ manifest_url: 'c' }, true)).toBe('c')
  })
  it('merges by the UDID normal form without blanking what an earlier source knew', () => {
    const merged = mergeDevices(
      [{ udid: '00008120-0011223344556677', name: 'QA iPhone' }],
      [{ udid: '000081200011223344556677', name: '', ios_version: '17.4', product_type: 'iPhone15,2' }],
      [{ udid: '00008120-0011223344556677', name: 'Desk phone' }, { udid: 'ffff' }],
    )
    expect(merged).toEqual([
      { udid: '00008120-0011223344556677', name: 'Desk phone', ios_version: '17.4', product_type: 'iPhone15,2' },
      { udid: 'ffff', name: '', ios_version: '', product_type: '' },
    ])
  })
  it.each([
    ['00008120-0011223344556677', [], true],
    ['00008120-00112233445566778', [], false],
    ['1A2B3C4D5E6F708192A3B4C5D6E7F8091A2B3C4D', [], true],
    ['00008120-0011223344556677', [{ udid: '000081200011223344556677' }], false],
  ])('offers %s for registration: %s', (udid, registered, want) => expect(offerRegistration(udid, registered)).toBe(want))
})

describe('upload failures and logs', () => {
  it.each([
    [{ status: 409 }, 409],
    [{ status: 400, payload: { code: 'CONFLICT' } }, 409],
    [{ status: 500 }, 500],
    [new Error('network'), 0],
  ])('status of %j is %d', (e, want) => expect(failureStatus(e)).toBe(want))
  it('prefixes the local time when the entry has one', () => {
    expect(logLine({ message: 'plain' })).toBe('plain')
    expect(logLine({ time: '2026-12-15T08:09:10', message: 'm' })).toBe('[08:09:10] m')
  })
})

describe('udid sessions', () => {
  const exp = '2026-12-15T10:10:00Z'
  const at = (s: string) => Date.parse(s)
  it.each([
    [{ id: 'a', state: 'WAITING', expires_at: exp }, '2026-12-15T10:09:59Z', 'WAITING'],
    [{ id: 'a', state: 'WAITING', expires_at: exp }, '2026-12-15T10:10:00Z', 'EXPIRED'],
    [{ id: 'a', state: '', expires_at: 'garbage' }, '2030-01-01T00:00:00Z', 'WAITING'],
    [{ id: 'a', state: 'COMPLETED', expires_at: exp }, '2030-01-01T00:00:00Z', 'COMPLETED'],
  ])('%j at %s is %s', (s, now, want) => expect(effectiveState(s, at(now))).toBe(want))
  it('counts down in whole seconds, rounding up', () => {
    expect(countdown({ id: 'a', state: 'WAITING', expires_at: exp }, at('2026-12-15T10:00:55Z') - 1)).toBe('09:06')
    expect(countdown({ id: 'a', state: 'WAITING', expires_at: exp }, at(exp))).toBeNull()
  })
  it('words unknown states as ended', () => expect(stateView('ODD')).toEqual({ variant: 'secondary', key: null, callback: 'udid.cancelledCallback' }))
  it('moves the engine link onto the chosen host and keeps the install port', () => {
    const made = sessionLink({ installUrl: 'http://192.0.2.2:41387/udid/u1', sessionId: 'u1', host: '10.0.0.5', port: 0, pageHost: 'localhost' })
    expect(made).toEqual({ link: 'http://10.0.0.5:41387/udid/u1', host: '10.0.0.5', port: 41387 })
    expect(sessionLink({ sessionId: 'u1', host: '', port: 8443, firstAddress: '10.0.0.9', pageHost: 'h' }).link).toBe('http://10.0.0.9:8443/udid/u1')
    expect(sessionLink({ installUrl: 'not a url', sessionId: 'u1', host: '', port: 0, pageHost: 'h' }).link).toBe('not a url')
  })
})

describe('push', () => {
  it('shortens tokens', () => {
    expect(shortToken('')).toBe('—')
    expect(shortToken('0123456789abcdef0123')).toBe('01234567…0123')
  })
  it('adds typed tags once each', () => {
    expect(addTags([], 'beta, vip ios17')).toEqual(['beta', 'vip', 'ios17'])
    expect(addTags(['beta'], 'beta,,')).toEqual(['beta'])
  })
  it('summarises a send with failures as a warning with the first error', () => {
    const reply = { sent: 3, mode: 'live', records: [{ id: '1', status: 'DELIVERED' }, { id: '2', status: 'DELIVERED' }, { id: '3', status: 'FAILED', error: 'BadDeviceToken' }] }
    expect(sendSummary(t, reply)).toEqual({ kind: 'warning', text: 'Sent: 2 delivered, 1 failed (live) · BadDeviceToken' })
    expect(sendSummary(t, { sent: 1, mode: 'demo', records: [{ id: '1', status: 'DELIVERED' }] })).toEqual({ kind: 'success', text: 'Delivered · 1 (demo)' })
  })
  it('samples the registration by channel id when the channel has no bundle', () => {
    const text = registerSample('file://x', { id: 'push_channel_1', name: 'n', env: 'sandbox' })
    expect(text).toContain("'http://127.0.0.1:8480/api/push/register'")
    expect(text).toContain('{"channel_id":"push_channel_1","token":')
    expect(text).toContain('"env":"sandbox","tags":["beta"]')
  })
  it('leaves the key fields out of a channel on the account key', () => {
    expect(channelBody({ auth_mode: 'token', use_account_key: true, key_id: 'K', team_id: 'T', p8: 'P', name: 'n' })).toEqual({ auth_mode: 'token', use_account_key: true, name: 'n' })
    expect(channelBody({ auth_mode: 'token', use_account_key: false, key_id: 'K' })).toMatchObject({ key_id: 'K' })
  })
})

describe('inspection', () => {
  const cert = (n: string, pem = '') => ({ common_name: n, sha1: n, public_key_pem: pem })
  it('takes the profile certificate with a key first, then signing certificates', () => {
    expect(filingCert('ipa', { mobileprovision: { developer_certificates: [cert('a'), cert('b', 'PEM')] } })?.common_name).toBe('b')
    expect(filingCert('ipa', { signing_certificates: [], code_signature: { signing_certificates: [cert('c')] } })?.common_name).toBe('c')
    expect(filingCert('ipa', {})).toBeNull()
    expect(filingCert('cer', { common_name: 'self' })?.common_name).toBe('self')
  })
  it('describes a key', () => {
    expect(keyDescription(t, { key_algorithm: 'rsa', key_bits: 2048, key_exponent: 65537, key_matched: true })).toBe('RSA 2048 bit · e = 65537 · Matches the certificate')
    expect(keyDescription(t, { key_algorithm: 'ecdsa', key_bits: 256 })).toBe('ECDSA 256 bit')
  })
  it.each([
    [[1, 'a'], ['[0]', '[1]']],
    [{ k: true, n: null }, ['k', 'n']],
    ['just text', ['(root)']],
  ])('plist root %j gives rows %j', (root, keys) => expect(plistRows(root).map((r) => r.key)).toEqual(keys))
  it('shows plist values by type and searches keys and values', () => {
    const rows = plistRows({ flag: false, none: null, list: [1], CFBundleName: 'Shop' })
    expect(rows.map((r) => [r.type, r.value])).toEqual([['Boolean', 'false'], ['Null', '—'], ['Array', '[\n  1\n]'], ['String', 'Shop']])
    expect(filterPlist(rows, 'SHOP').map((r) => r.key)).toEqual(['CFBundleName'])
  })
  it.each([
    [{ days_left: 5 }, 'warning'],
    [{ days_left: 7 }, 'warning'],
    [{ days_left: 8 }, 'success'],
    [{}, 'success'],
    [{ expired: true, days_left: 0 }, 'destructive'],
  ])('profile %j has a %s badge', (p, variant) => expect(profileDays(t, p).variant).toBe(variant))
  it('summarises a plist dictionary with what it holds', () => {
    const rows = summaryRows(t, 'plist', { plist: { CFBundleIdentifier: 'com.x', CFBundleName: 'X', CFBundleVersion: '7' } })
    expect(rows.map((r) => `${r.label}=${r.value}`)).toEqual(['Root type=Dict', 'Keys=3', 'Bundle ID=com.x', 'Name=X', 'Version (build)=7'])
  })
})

describe('file inspection texts', () => {
  const tr = (k: string) => ({ 'certs.expired': 'expired', 'common.daysUnit': 'days' })[k] || k
  it.each([
    [{ days_left: 12 }, '12 days'],
    [{ days_left: 0 }, '0 days'],
    [{ days_left: -360 }, 'expired'],
    [{ days_left: 3, expired: true }, 'expired'],
    [{}, ''],
  ])('a profile with %o has %s left', (info, text) => {
    expect(profileDaysLeft(info, tr)).toBe(text)
  })

  it.each([
    ['Apple_Development__Jane_(T1).public.pem', 'Apple_Development__Jane_(T1).public.pem'],
    ['QA_"Night"_<Build>?*|.public.pem', 'QA__Night___Build____.public.pem'],
    ['..hidden.pem. ', 'hidden.pem'],
    ['a\u0001b.pem', 'a_b.pem'],
    ['', 'public.pem'],
    [null, 'public.pem'],
  ])('the export %j is saved as %j', (name, saved) => {
    expect(savedFileName(name, 'public.pem')).toBe(saved)
  })
})
