import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/bundles', () => ({
  getBundleCapabilities: vi.fn(),
  getBundles: vi.fn(),
  createBundle: vi.fn(),
  updateBundle: vi.fn(),
  deleteBundle: vi.fn(),
}))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as api from '@/api/bundles'
import { toast } from '@/components/ui/toast'
import { answerConfirm, confirmState } from '@/components/ui/confirm'
import Bundles from '@/pages/bundles/Bundles.vue'
import { toggleCapability } from '@/pages/bundles/bundles'
import { byTestId, click, mountPage, one, settle, type } from './mountPage'

const m = vi.mocked
const CATALOGUE = [
  { key: 'PUSH_NOTIFICATIONS', title: 'Push Notifications', description: 'Receive remote notifications through APNs.' },
  { key: 'ICLOUD', title: 'iCloud', description: 'Store data in CloudKit and iCloud containers.' },
]
const BUNDLES = [
  { id: 'b1', identifier: 'com.example.demo', name: 'Demo App', capabilities: ['PUSH_NOTIFICATIONS', 'HEALTHKIT'], created_at: '2026-01-02T00:00:00Z' },
  { id: 'b2', identifier: 'com.example.shop', name: 'Demo Shop', capabilities: null },
]

let w: any
beforeEach(() => {
  vi.clearAllMocks()
  m(api.getBundleCapabilities).mockResolvedValue(CATALOGUE)
  m(api.getBundles).mockResolvedValue(structuredClone(BUNDLES))
})
afterEach(() => {
  w?.unmount()
  document.body.innerHTML = ''
})

const rowOf = (id: string) => document.body.querySelector<HTMLElement>(`[data-testid=bundle-row][data-id="${id}"]`)!
const capBox = (key: string) => document.body.querySelector(`[data-testid=bundle-form-cap][data-key="${key}"] input`) as HTMLInputElement
async function check(key: string, on: boolean) {
  const box = capBox(key)
  box.checked = on
  box.dispatchEvent(new Event('change'))
  await settle()
}

describe('Bundles page', () => {
  it('adds a capability once and removes it', () => {
    expect(toggleCapability(['A'], 'A', true)).toEqual(['A'])
    expect(toggleCapability(['A'], 'B', true)).toEqual(['A', 'B'])
    expect(toggleCapability(['A', 'B'], 'A', false)).toEqual(['B'])
  })

  it('shows capability titles, the raw key for unknown ones and a dash for none', async () => {
    w = mountPage(Bundles)
    await settle()
    expect(rowOf('b1').querySelector('[data-testid=bundle-caps]')!.textContent).toContain('Push Notifications')
    expect(rowOf('b1').querySelector('[data-testid=bundle-caps]')!.textContent).toContain('HEALTHKIT')
    expect(rowOf('b2').querySelector('[data-testid=bundle-caps]')!.textContent).toBe('—')
  })

  it('a search that matches nothing shows 0 of all and says nothing matches, not that there are none', async () => {
    w = mountPage(Bundles)
    await settle()
    await type(one('bundles-search'), 'nothing-like-this')
    expect(one('bundles-count').textContent).toBe('0 / 2')
    expect(document.body.textContent).toContain('Nothing matches the search or filters')
    expect(document.body.textContent).not.toContain('No Bundle IDs yet')
    await type(one('bundles-search'), 'SHOP')
    expect(one('bundles-count').textContent).toBe('1 / 2')
  })

  it('an edit sends the stored capabilities, unknown ones included, and cannot change the identifier', async () => {
    w = mountPage(Bundles)
    await settle()
    await click(rowOf('b1').querySelector('[data-testid=bundle-edit]'))
    expect((one('bundle-form-identifier').querySelector('input') as HTMLInputElement).disabled).toBe(true)
    expect(one('bundle-form-capcount').textContent).toBe('2 / 2')
    await check('ICLOUD', true)
    await type(one('bundle-form-name'), 'Demo App 2')
    m(api.updateBundle).mockResolvedValue({ id: 'b1', identifier: 'com.example.demo' })
    await click(one('bundle-form-save'))
    expect(api.updateBundle).toHaveBeenCalledWith('b1', { name: 'Demo App 2', capabilities: ['PUSH_NOTIFICATIONS', 'HEALTHKIT', 'ICLOUD'] })
    expect(toast.success).toHaveBeenCalledWith('Done')
    expect(api.getBundles).toHaveBeenLastCalledWith(false)
  })

  it('creates with the whole form; a refusal keeps the dialog with the typed values', async () => {
    w = mountPage(Bundles)
    await settle()
    await click(one('bundles-create'))
    await type(one('bundle-form-identifier'), 'com.example.*')
    await click(one('bundle-form-all'))
    m(api.createBundle).mockRejectedValue(new ApiError('invalid bundle identifier: use reverse-DNS, e.g. com.company.app', 400, {}))
    await click(one('bundle-form-save'))
    expect(api.createBundle).toHaveBeenCalledWith({ identifier: 'com.example.*', name: '', capabilities: ['PUSH_NOTIFICATIONS', 'ICLOUD'] })
    expect(toast.error).toHaveBeenCalledWith('invalid bundle identifier: use reverse-DNS, e.g. com.company.app')
    expect((one('bundle-form-identifier').querySelector('input') as HTMLInputElement).value).toBe('com.example.*')
    await click(one('bundle-form-none'))
    expect(one('bundle-form-capcount').textContent).toBe('0 / 2')
  })

  it('deletes after asking with the identifier', async () => {
    w = mountPage(Bundles)
    await settle()
    m(api.deleteBundle).mockResolvedValue({ deleted: 'b2', linked_profiles: null })
    await click(rowOf('b2').querySelector('[data-testid=bundle-delete]'))
    expect(confirmState.description).toBe('Delete Bundle ID "com.example.shop"?')
    expect(confirmState.destructive).toBe(true)
    answerConfirm(true)
    await settle()
    expect(api.deleteBundle).toHaveBeenCalledWith('b2')
    expect(byTestId('bundle-row')).toHaveLength(2)
  })

  it('a failed catalogue leaves no capability to choose and no toast', async () => {
    m(api.getBundleCapabilities).mockRejectedValue(new ApiError('x', 500, {}))
    w = mountPage(Bundles)
    await settle()
    await click(one('bundles-create'))
    expect(byTestId('bundle-form-cap')).toHaveLength(0)
    expect(byTestId('bundle-form-all')).toHaveLength(0)
    expect(toast.error).not.toHaveBeenCalled()
  })
})
