import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/profiles', () => ({
  getProfileTypes: vi.fn(),
  getProfiles: vi.fn(),
  createProfile: vi.fn(),
  ensureProfile: vi.fn(),
  cleanupProfiles: vi.fn(),
  rebuildProfile: vi.fn(),
  downloadProfile: vi.fn(),
  deleteProfile: vi.fn(),
}))
vi.mock('@/api/bundles', () => ({ getBundles: vi.fn() }))
vi.mock('@/api/devices', () => ({ getDevices: vi.fn() }))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as api from '@/api/profiles'
import { getBundles } from '@/api/bundles'
import { getDevices } from '@/api/devices'
import { toast } from '@/components/ui/toast'
import { answerConfirm, confirmState } from '@/components/ui/confirm'
import Profiles from '@/pages/profiles/Profiles.vue'
import { buildRequest, needsDevices, profileBadge } from '@/pages/profiles/profiles'
import { byTestId, choose, click, menuItem, mountPage, one, settle, type } from './mountPage'

const m = vi.mocked
const at = (days: number) => new Date(Date.now() + days * 86_400_000).toISOString()
const t = (k: string) => ({ 'certs.expired': 'Expired', 'certs.expiring': 'Expiring', 'common.daysUnit': 'days' })[k] || k

const TYPES = [
  { type: 'IOS_APP_DEVELOPMENT', title: 'iOS App Development', platform: 'IOS', devices: true },
  { type: 'IOS_APP_ADHOC', title: 'Ad Hoc', platform: 'IOS', devices: true },
  { type: 'IOS_APP_STORE', title: 'App Store', platform: 'IOS', devices: false },
  { type: 'NO_PLATFORM', title: 'Odd', devices: false },
]
const DEVICES = [
  { id: 'd1', name: 'Zelka iPhone', udid: '00008120-001A2B3C4D5E6F70', enabled: true },
  { id: 'd2', name: 'QA iPad', udid: '00008110-000C4D5E6F708192', enabled: true },
  { id: 'd3', name: 'Old iPhone X', udid: '00008030-000E5F60718293A4', enabled: false },
]
const PROFILES = [
  { id: 'p1', name: 'Demo App Dev', uuid: 'U1', bundle_id: 'com.example.demo', type: 'IOS_APP_DEVELOPMENT', device_ids: ['d1', 'd2'], expires_at: at(300), status: 'ACTIVE' },
  { id: 'p2', name: 'Broken', bundle_id: 'com.example.demo', type: 'IOS_APP_STORE', status: 'INVALID', expires_at: at(200) },
  { id: 'p3', name: 'No date', type: 'IOS_APP_STORE', status: 'ACTIVE' },
]

let w: any
beforeEach(() => {
  vi.clearAllMocks()
  m(api.getProfileTypes).mockResolvedValue(TYPES)
  m(api.getProfiles).mockResolvedValue(structuredClone(PROFILES))
  m(getBundles).mockResolvedValue([{ id: 'b1', identifier: 'com.example.demo', name: 'Demo App' }, { id: 'b2', identifier: 'com.example.shop', name: 'Shop' }])
  m(getDevices).mockResolvedValue(DEVICES)
})
afterEach(() => {
  w?.unmount()
  document.body.innerHTML = ''
})

const rowOf = (id: string) => document.body.querySelector<HTMLElement>(`[data-testid=profile-row][data-id="${id}"]`)!

describe('profile rules', () => {
  it.each([
    ['IOS_APP_DEVELOPMENT', true], ['IOS_APP_ADHOC', true], ['TVOS_APP_ADHOC', true], ['IOS_APP_STORE', false],
    ['IOS_APP_INHOUSE', false], ['ios_app_development', false],
  ])('%s lists devices: %s', (type, want) => {
    expect(needsDevices(type)).toBe(want)
  })

  it.each([
    [{ status: 'INVALID', expires_at: at(300) }, { variant: 'destructive', text: 'INVALID' }],
    [{ status: 'INVALID' }, { variant: 'destructive', text: 'INVALID' }],
    [{ status: 'ACTIVE' }, null],
    [{ status: '', expires_at: '0001-01-01T00:00:00Z' }, null],
    [{ status: 'ACTIVE', expires_at: at(-1) }, { variant: 'destructive', text: 'Expired' }],
    [{ expires_at: at(9.5) }, { variant: 'warning', text: 'Expiring · 10d' }],
    [{ status: 'ACTIVE', expires_at: at(40.5) }, { variant: 'success', text: '41 days' }],
  ])('%j badge %j', (p, want) => {
    expect(profileBadge(t, p as any)).toEqual(want)
  })

  it('adds the type row platform, never ensure, and drops devices for types without them', () => {
    const form = { bundle_id_id: 'b1', type: 'IOS_APP_STORE', name: 'x', device_ids: ['u1'], ensure: true } as any
    expect(buildRequest(form, TYPES)).toEqual({ bundle_id_id: 'b1', type: 'IOS_APP_STORE', name: 'x', device_ids: [], platform: 'IOS' })
    expect(buildRequest({ ...form, type: 'NO_PLATFORM' }, TYPES)).not.toHaveProperty('platform')
    expect(buildRequest({ ...form, type: 'IOS_APP_ADHOC' }, TYPES).device_ids).toEqual(['u1'])
  })
})

describe('Profiles page', () => {
  it('lists profiles with device counts and badges', async () => {
    w = mountPage(Profiles)
    await settle()
    expect(rowOf('p1').querySelector('[data-testid=profile-devices]')!.textContent).toBe('2')
    expect(rowOf('p2').querySelector('[data-testid=profile-badge]')!.textContent).toBe('INVALID')
    expect(rowOf('p3').querySelector('[data-testid=profile-badge]')).toBeNull()
    expect(rowOf('p3').querySelector('[data-testid=profile-devices]')!.textContent).toBe('0')
  })

  it('shows the device list only for types that list devices; All takes the enabled ones', async () => {
    w = mountPage(Profiles)
    await settle()
    await click(one('profiles-create'))
    expect(byTestId('profile-form-devices')).toHaveLength(0)
    await choose('profile-form-type', 'iOS App Development')
    expect(byTestId('profile-form-device')).toHaveLength(3)
    await click(one('profile-form-all'))
    expect(one('profile-form-devcount').textContent).toBe('2 / 3')
    await choose('profile-form-type', 'Ad Hoc')
    expect(byTestId('profile-form-devices')).toHaveLength(1)
    await choose('profile-form-type', 'App Store')
    expect(byTestId('profile-form-devices')).toHaveLength(0)
  })

  it('creates with the first bundle and the chosen UDIDs', async () => {
    w = mountPage(Profiles)
    await settle()
    await click(one('profiles-create'))
    await choose('profile-form-type', 'iOS App Development')
    await type(one('profile-form-name'), 'Dev build')
    const zelka = document.body.querySelector('[data-testid=profile-form-device][data-udid="00008120-001A2B3C4D5E6F70"] input') as HTMLInputElement
    zelka.checked = true
    zelka.dispatchEvent(new Event('change'))
    m(api.createProfile).mockResolvedValue({ id: 'new' })
    m(api.getProfiles).mockClear()
    await click(one('profile-form-submit'))
    expect(api.createProfile).toHaveBeenCalledWith({
      bundle_id_id: 'b1', type: 'IOS_APP_DEVELOPMENT', name: 'Dev build', device_ids: ['00008120-001A2B3C4D5E6F70'], platform: 'IOS',
    })
    expect(api.ensureProfile).not.toHaveBeenCalled()
    expect(toast.success).toHaveBeenCalledWith('Done')
    expect(api.getProfiles).toHaveBeenCalledWith(false)
  })

  it('ensure tells reuse from creation', async () => {
    w = mountPage(Profiles)
    await settle()
    m(api.ensureProfile).mockResolvedValueOnce({ profile: { id: 'p1' }, created: false }).mockResolvedValueOnce({ profile: { id: 'n' }, created: true })
    await click(one('profiles-ensure'))
    await click(one('profile-form-submit'))
    expect(toast.success).toHaveBeenLastCalledWith('Reused existing profile')
    expect(m(api.ensureProfile).mock.calls[0][0]).not.toHaveProperty('ensure')
    await click(one('profiles-ensure'))
    await click(one('profile-form-submit'))
    expect(toast.success).toHaveBeenLastCalledWith('Generated new profile')
  })

  it('without a bundle warns and sends nothing', async () => {
    m(getBundles).mockResolvedValue([])
    w = mountPage(Profiles)
    await settle()
    await click(one('profiles-create'))
    await click(one('profile-form-submit'))
    expect(toast.warning).toHaveBeenCalledWith('Select a Bundle ID')
    expect(api.createProfile).not.toHaveBeenCalled()
  })

  it('keeps the run disabled after a dry run without issues, and runs with rebuild after one with issues', async () => {
    w = mountPage(Profiles)
    await settle()
    await click(one('profiles-cleanup'))
    expect((one('cleanup-run') as HTMLButtonElement).disabled).toBe(true)
    m(api.cleanupProfiles).mockResolvedValueOnce({ dry_run: true, checked: 3, issues: [], removed: [], rebuilt: [], errors: [] })
    await click(one('cleanup-dry-run'))
    expect(api.cleanupProfiles).toHaveBeenLastCalledWith(true, true)
    expect(one('cleanup-checked').textContent).toBe('3')
    expect(one('profile-cleanup').textContent).toContain('No broken profiles found')
    expect((one('cleanup-run') as HTMLButtonElement).disabled).toBe(true)

    m(api.cleanupProfiles).mockResolvedValueOnce({
      dry_run: true, checked: 3, issues: [{ id: 'p2', name: 'Broken', bundle_id: 'com.example.demo', problems: ['已过期', '状态为 INVALID'] }],
      removed: [], rebuilt: [], errors: [],
    })
    await click(one('cleanup-dry-run'))
    expect(byTestId('cleanup-issue')).toHaveLength(1)
    expect(byTestId('cleanup-removed')).toHaveLength(0)
    expect((one('cleanup-run') as HTMLButtonElement).disabled).toBe(false)
    expect(one('cleanup-run').textContent?.trim()).toBe('Clean up and rebuild')

    m(api.cleanupProfiles).mockResolvedValueOnce({
      dry_run: false, checked: 3, issues: [{ id: 'p2', name: 'Broken', problems: ['x'] }], removed: ['p2'], rebuilt: null, errors: ['Broken: no certificate'],
    })
    m(api.getProfiles).mockClear()
    await click(one('cleanup-run'))
    expect(api.cleanupProfiles).toHaveBeenLastCalledWith(false, true)
    expect(toast.success).toHaveBeenCalledWith('Removed 1, rebuilt 0')
    expect(one('cleanup-removed').textContent).toBe('1')
    expect(one('cleanup-errors').textContent).toContain('Broken: no certificate')
    expect(api.getProfiles).toHaveBeenCalledTimes(1)
    expect(byTestId('profile-cleanup')).toHaveLength(1)
  })

  it('cleans without rebuilding when the option is off', async () => {
    w = mountPage(Profiles)
    await settle()
    await click(one('profiles-cleanup'))
    m(api.cleanupProfiles).mockResolvedValue({ dry_run: true, checked: 1, issues: [{ id: 'p2', name: 'Broken', problems: ['x'] }] })
    await click(one('cleanup-dry-run'))
    const opt = one('cleanup-rebuild-opt').querySelector('input') as HTMLInputElement
    opt.checked = false
    opt.dispatchEvent(new Event('change'))
    await settle()
    expect(one('cleanup-run').textContent?.trim()).toBe('Clean up')
    await click(one('cleanup-run'))
    expect(api.cleanupProfiles).toHaveBeenLastCalledWith(false, false)
  })

  it('rebuilds one at a time and names the new profile', async () => {
    w = mountPage(Profiles)
    await settle()
    let finish: (v: any) => void = () => {}
    m(api.rebuildProfile).mockReturnValue(new Promise((r) => (finish = r)))
    await click(await menuItem(rowOf('p1'), 'profile-menu', 'rebuild'))
    const second = await menuItem(rowOf('p2'), 'profile-menu', 'rebuild')
    expect(second.getAttribute('aria-disabled')).toBe('true')
    await click(second)
    expect(api.rebuildProfile).toHaveBeenCalledTimes(1)
    finish({ id: 'p9', name: 'Demo App Dev 2' })
    await settle()
    expect(toast.success).toHaveBeenCalledWith('Rebuilt profile "Demo App Dev 2"')
  })

  it('deletes after the confirmation naming the profile; a failure is shown with the engine text', async () => {
    w = mountPage(Profiles)
    await settle()
    m(api.deleteProfile).mockRejectedValue(new ApiError('profile not found', 404, {}))
    await click(await menuItem(rowOf('p2'), 'profile-menu', 'delete'))
    expect(confirmState.description).toBe('Delete profile "Broken"?')
    answerConfirm(true)
    await settle()
    expect(api.deleteProfile).toHaveBeenCalledWith('p2')
    expect(toast.error).toHaveBeenCalledWith('profile not found')
    expect(byTestId('profile-row')).toHaveLength(3)
  })
})
