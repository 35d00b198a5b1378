import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/certs', async (orig) => {
  const real: any = await orig()
  return {
    ...real,
    getCertTypes: vi.fn(),
    getCerts: vi.fn(),
    createCert: vi.fn(),
    downloadCertP12: vi.fn(),
    downloadCertCer: vi.fn(),
    setCertCloud: vi.fn(),
    revokeCert: vi.fn(),
  }
})
vi.mock('@/api/bundles', () => ({ getBundles: vi.fn() }))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as api from '@/api/certs'
import { getBundles } from '@/api/bundles'
import { toast } from '@/components/ui/toast'
import { answerConfirm, confirmState } from '@/components/ui/confirm'
import Certs from '@/pages/certs/Certs.vue'
import { certListPath } from '@/api/certs'
import { certValidity, clampYears, platformForType } from '@/pages/certs/certs'
import { byTestId, buttonByText, choose, click, menuItem, mountPage, one, settle, type } from './mountPage'

const m = vi.mocked
const day = 86_400_000
const at = (days: number) => new Date(Date.now() + days * day).toISOString()
const t = (k: string) => ({ 'states.REVOKED': 'Revoked', 'certs.expired': 'Expired', 'certs.expiring': 'Expiring', 'certs.valid': 'Valid', 'common.daysUnit': 'days' })[k] || k

const TYPES = [
  { name: 'IOS_DISTRIBUTION', title: 'iOS Distribution', group: 'Distribution', platform: 'IOS' },
  { name: 'MAC_APP_DISTRIBUTION', title: 'Mac App Distribution', group: 'Distribution', platform: 'MAC_OS' },
  { name: 'IOS_PUSH_PRODUCTION', title: 'APNs production', group: 'Services', platform: 'IOS' },
]
const CERTS = [
  { id: 'c1', name: 'release', display_name: 'Apple Distribution: Demo', serial_no: 'AB12', type: 'IOS_DISTRIBUTION', platform: 'IOS', expires_at: at(200), has_p12: true, cloud_backed_up: false },
  { id: 'c2', name: 'remote', type: 'IOS_DEVELOPMENT', platform: 'IOS', expires_at: at(5), has_p12: false },
]

let w: any
beforeEach(() => {
  vi.clearAllMocks()
  m(api.getCertTypes).mockResolvedValue(TYPES)
  m(api.getCerts).mockResolvedValue(structuredClone(CERTS))
  m(getBundles).mockResolvedValue([{ id: 'b1', identifier: 'com.example.demo', name: 'Demo App' }])
})
afterEach(() => {
  w?.unmount()
  vi.useRealTimers()
  document.body.innerHTML = ''
})

const rowOf = (id: string) => document.body.querySelector<HTMLElement>(`[data-testid=cert-row][data-id="${id}"]`)!

describe('certificate list query', () => {
  it.each([
    [{}, false, '/api/account/certs'],
    [{ q: 'ios dev' }, false, '/api/account/certs?q=ios%20dev'],
    [{ platform: 'MAC_OS', q: 'x', type: 'IOS_PUSH' }, true, '/api/account/certs?q=x&type=IOS_PUSH&platform=MAC_OS&refresh=1'],
    [{ type: 'A&B' }, true, '/api/account/certs?type=A%26B&refresh=1'],
  ])('%j (forced %s) is %s', (f, force, want) => {
    expect(certListPath(f, force)).toBe(want)
  })
})

describe('certificate rules', () => {
  it.each([
    [{ status: 'REVOKED', expires_at: at(300) }, 'destructive', 'Revoked'],
    [{ status: 'revoked' }, 'destructive', 'Revoked'],
    [{}, 'destructive', 'Expired'],
    [{ expires_at: '0001-01-01T00:00:00Z' }, 'destructive', 'Expired'],
    [{ expires_at: at(-1) }, 'destructive', 'Expired'],
    [{ expires_at: at(29.5) }, 'warning', 'Expiring · 30d'],
    [{ expires_at: at(100.5) }, 'success', 'Valid · 101 days'],
  ])('%j shows a %s badge %s', (c, variant, text) => {
    expect(certValidity(t, c as any)).toEqual({ variant, text })
  })

  it.each([[9, 5], [0, 1], [-3, 1], ['abc', 1], ['', 1], ['3', 3], [2.9, 2]])('years %j are sent as %d', (v, want) => {
    expect(clampYears(v)).toBe(want)
  })

  it('takes the platform of the chosen type, iOS for an unknown push type', () => {
    expect(platformForType('MAC_APP_DISTRIBUTION', TYPES, 'IOS')).toBe('MAC_OS')
    expect(platformForType('IOS_PUSH_SANDBOX', TYPES, 'UNIVERSAL')).toBe('IOS')
    expect(platformForType('SOMETHING', TYPES, 'UNIVERSAL')).toBe('UNIVERSAL')
  })
})

describe('Certs page', () => {
  it('loads types, bundles and the list at once and offers P12 only where a key is stored', async () => {
    w = mountPage(Certs)
    await settle()
    expect(api.getCerts).toHaveBeenCalledWith({ q: '', type: '', platform: '' }, false)
    expect(one('certs-count').textContent).toBe('2 certificates')
    expect(rowOf('c1').querySelector('[data-testid=cert-download-p12]')).not.toBeNull()
    expect(rowOf('c2').querySelector('[data-testid=cert-download-p12]')).toBeNull()
    expect(rowOf('c2').querySelector('[data-testid=cert-download-cer]')).not.toBeNull()
    expect(rowOf('c2').querySelector('[data-testid=cert-validity]')!.textContent).toBe('Expiring soon · 5d')
  })

  it('sends one list request 280 ms after the last keystroke, and clearing loads at once', async () => {
    vi.useFakeTimers()
    w = mountPage(Certs)
    await settle()
    m(api.getCerts).mockClear()
    const search = one('certs-search')
    for (const v of ['a', 'ab', 'abc']) {
      await type(search, v)
      vi.advanceTimersByTime(100)
    }
    expect(api.getCerts).not.toHaveBeenCalled()
    vi.advanceTimersByTime(179)
    expect(api.getCerts).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(api.getCerts).toHaveBeenCalledTimes(1)
    expect(m(api.getCerts).mock.calls[0][0]).toMatchObject({ q: 'abc' })
    await settle()
    await click(one('certs-search-clear'))
    expect(api.getCerts).toHaveBeenCalledTimes(2)
    expect(m(api.getCerts).mock.calls[1][0]).toMatchObject({ q: '' })
  })

  it('a pending search does not fire after the page is left', async () => {
    vi.useFakeTimers()
    w = mountPage(Certs)
    await settle()
    m(api.getCerts).mockClear()
    await type(one('certs-search'), 'x')
    w.unmount()
    w = null
    vi.advanceTimersByTime(1000)
    expect(api.getCerts).not.toHaveBeenCalled()
  })

  it('refreshes forced and keeps the rows when the engine fails', async () => {
    w = mountPage(Certs)
    await settle()
    m(api.getCerts).mockRejectedValueOnce(new ApiError('Apple 证书列表同步失败：asc GET: HTTP 500', 502, {}))
    await click(one('certs-refresh'))
    expect(m(api.getCerts).mock.calls.at(-1)![1]).toBe(true)
    expect(toast.error).toHaveBeenCalledWith('Apple 证书列表同步失败：asc GET: HTTP 500')
    expect(byTestId('cert-row')).toHaveLength(2)
  })

  it('a production push type fixes iOS, shows its notice and needs a Bundle ID', async () => {
    w = mountPage(Certs)
    await settle()
    await click(one('certs-create'))
    expect((one('cert-form-password').querySelector('input') as HTMLInputElement).value).toBe('quorbend')
    await choose('cert-form-type', 'Apple Push Notification SSL (Production')
    expect((one('cert-form-platform') as HTMLButtonElement).disabled).toBe(true)
    expect(one('cert-form-push-note').textContent).toContain('APNs Production certificate')
    await click(one('cert-form-submit'))
    expect(toast.warning).toHaveBeenCalledWith('Please select or enter a Bundle ID for APNs push certificates')
    expect(api.createCert).not.toHaveBeenCalled()

    await choose('cert-form-bundle', 'com.example.demo')
    await type(one('cert-form-years'), '9')
    m(api.createCert).mockResolvedValue({ id: 'n', password: 'from-engine' } as any)
    await click(one('cert-form-submit'))
    expect(api.createCert).toHaveBeenCalledWith({
      type: 'IOS_PUSH_PRODUCTION', platform: 'IOS', common_name: '', password: 'quorbend', years: 5, cloud_backup: false, bundle_id: 'com.example.demo',
    })
    expect(toast.success).toHaveBeenCalledWith('Certificate created, password: from-engine')
    expect(byTestId('cert-form')).toHaveLength(0)
  })

  it('a failed request keeps the dialog open with what was typed, and leaves bundle_id out of other types', async () => {
    w = mountPage(Certs)
    await settle()
    await click(one('certs-create'))
    await choose('cert-form-type', 'iOS Distribution')
    await type(one('cert-form-cn'), 'Apple Distribution: Studio')
    await type(one('cert-form-years'), 'abc')
    m(api.createCert).mockRejectedValue(new ApiError('generate certificate: boom', 500, {}))
    await click(one('cert-form-submit'))
    expect(m(api.createCert).mock.calls[0][0]).toEqual({
      type: 'IOS_DISTRIBUTION', platform: 'IOS', common_name: 'Apple Distribution: Studio', password: 'quorbend', years: 1, cloud_backup: false,
    })
    expect(toast.error).toHaveBeenCalledWith('generate certificate: boom')
    expect((one('cert-form-cn').querySelector('input') as HTMLInputElement).value).toBe('Apple Distribution: Studio')
    expect((one('cert-form-submit') as HTMLButtonElement).disabled).toBe(false)
  })

  it('shows the P12 password the engine sent with the file, or a dash', async () => {
    w = mountPage(Certs)
    await settle()
    m(api.downloadCertP12).mockResolvedValueOnce('s3cret').mockResolvedValueOnce(null)
    await click(rowOf('c1').querySelector('[data-testid=cert-download-p12]'))
    expect(api.downloadCertP12).toHaveBeenCalledWith('c1', 'release')
    expect(toast.success).toHaveBeenLastCalledWith('Downloaded release.p12 · password: s3cret')
    await click(rowOf('c1').querySelector('[data-testid=cert-download-p12]'))
    expect(toast.success).toHaveBeenLastCalledWith('Downloaded release.p12 · password: —')
    m(api.downloadCertCer).mockResolvedValue(null)
    await click(rowOf('c2').querySelector('[data-testid=cert-download-cer]'))
    expect(toast.success).toHaveBeenLastCalledWith('Downloaded remote.cer')
  })

  it('the cloud switch changes the row in place, and shows the old value when refused', async () => {
    w = mountPage(Certs)
    await settle()
    m(api.getCerts).mockClear()
    const sw = () => rowOf('c1').querySelector('[role=switch]') as HTMLElement
    m(api.setCertCloud).mockResolvedValueOnce({} as any)
    await click(sw())
    expect(api.setCertCloud).toHaveBeenCalledWith('c1', true)
    expect(sw().getAttribute('aria-checked')).toBe('true')
    expect(api.getCerts).not.toHaveBeenCalled()
    m(api.setCertCloud).mockRejectedValueOnce(new ApiError('certificate not found', 404, {}))
    await click(sw())
    expect(sw().getAttribute('aria-checked')).toBe('true')
    expect(toast.error).toHaveBeenCalledWith('certificate not found')
  })

  it('revokes only after the destructive confirmation, then reloads', async () => {
    w = mountPage(Certs)
    await settle()
    await click(await menuItem(rowOf('c1'), 'cert-menu', 'revoke'))
    expect(confirmState.open).toBe(true)
    expect(confirmState.destructive).toBe(true)
    // The confirmation names the certificate it would revoke.
    expect(confirmState.title).toBe('Revoke "Apple Distribution: Demo"')
    expect(confirmState.description).toMatch(/Profiles using this certificate will break\. Continue\?$/)
    answerConfirm(false)
    await settle()
    expect(api.revokeCert).not.toHaveBeenCalled()

    m(api.revokeCert).mockResolvedValue({ revoked: 'c1', affected_profiles: null })
    m(api.getCerts).mockClear()
    await click(await menuItem(rowOf('c1'), 'cert-menu', 'revoke'))
    answerConfirm(true)
    await settle()
    expect(api.revokeCert).toHaveBeenCalledWith('c1')
    expect(toast.success).toHaveBeenCalledWith('Done')
    expect(api.getCerts).toHaveBeenCalledTimes(1)
  })

  it('opens the details of a certificate by its name', async () => {
    w = mountPage(Certs)
    await settle()
    await click(buttonByText('Apple Distribution: Demo', rowOf('c1')))
    const d = one('cert-detail')
    expect(d.textContent).toContain('AB12')
    expect(d.textContent).toContain('IOS_DISTRIBUTION')
    expect(d.textContent).toContain('Disabled')
    expect(d.textContent).not.toContain('Bundle ID')
  })
})
