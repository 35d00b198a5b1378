import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/media', async (orig) => {
  const real: any = await orig()
  return {
    ...real,
    getAssetLibrary: vi.fn(),
    getAssetList: vi.fn(),
    getAssetSpecs: vi.fn(),
    getCustomPages: vi.fn(),
    placeAssets: vi.fn(),
    deleteAsset: vi.fn(),
  }
})
vi.mock('@/api/apps', async (orig) => ({ ...((await orig()) as any), getApp: vi.fn() }))
vi.mock('@/components/ui/toast', () => import('./toastMock'))

import * as api from '@/api/media'
import { getApp } from '@/api/apps'
import { toast } from '@/components/ui/toast'
import { answerConfirm, confirmState } from '@/components/ui/confirm'
import AssetsPanel from '@/pages/apps/panels/AssetsPanel.vue'
import { byTestId, click, mountPage, one, settle } from './mountPage'
import { defineComponent, h } from 'vue'

const m = vi.mocked
const lib = [
  { id: 'h1', name: 'banner.png', asset_type: 'header', group: 'HEADER_ARTWORK', dimensions: '1920x1080', reuse_count: 2, sha256: 'abcdef0123456789' },
  { id: 's1', name: 'shot.png', asset_type: 'screenshot', group: 'IPHONE_6_7', locale: 'de-DE' },
]
const mountPanel = () => mountPage(defineComponent({ render: () => h(AssetsPanel, { appId: 'app1', app: null }) }))

describe('asset library panel', () => {
  beforeEach(() => {
    vi.clearAllMocks()
    m(api.getAssetLibrary).mockResolvedValue(lib as any)
    m(api.getAssetSpecs).mockResolvedValue({ specs: [], source: 'catalog' })
    m(api.getCustomPages).mockResolvedValue([{ id: 'cpp1', name: 'Spring', locale: 'en-US' }])
    m(getApp).mockResolvedValue({ id: 'app1', name: 'A', bundle_id: 'b', versions: [{ id: 'v1', version_string: '1.0', state: 'PREPARE_FOR_SUBMISSION' }] } as any)
  })
  afterEach(() => (document.body.innerHTML = ''))

  it('falls back to the plain asset list when the library cannot be read, and app and page reads fail silently', async () => {
    m(api.getAssetLibrary).mockRejectedValue(new ApiError('boom', 500, null))
    m(api.getAssetList).mockResolvedValue([{ id: 'x', name: 'legacy.png', kind: 'ICON' }] as any)
    m(getApp).mockRejectedValue(new Error('no app'))
    m(api.getCustomPages).mockRejectedValue(new Error('no pages'))
    const w = mountPanel()
    await settle()
    expect(byTestId('asset-row').map((r) => r.dataset.id)).toEqual(['x'])
    expect(m(toast.error)).not.toHaveBeenCalled()
    w.unmount()
  })

  it('shows reuse and the fingerprint, and places a header first with a screenshot as one custom-page placement', async () => {
    m(api.placeAssets).mockResolvedValue({})
    const w = mountPanel()
    await settle()
    const [h1] = byTestId('asset-row')
    expect(h1!.textContent).toContain('abcdef0123')
    expect(h1!.querySelector('[data-testid=asset-reused]')!.textContent).toBe(' reused ×2')
    await click(one('assets-select-all').querySelector('input'))
    expect(one('assets-place-selected').textContent).toContain('(2)')
    await click(one('assets-place-selected'))
    await click(one('asset-place-send'))
    expect(m(api.placeAssets)).toHaveBeenCalledWith('app1', { asset_ids: ['h1', 's1'], locale: 'en-US', slot_type: 'header', group: 'HEADER_ARTWORK', custom_page_id: 'cpp1' })
    expect(m(toast.success)).toHaveBeenCalledWith('Assets placed successfully')
    expect(m(api.getAssetLibrary)).toHaveBeenCalledTimes(2)
    w.unmount()
  })

  it('a refused placement keeps its dialog open; a double click sends once', async () => {
    let fail: (e: Error) => void = () => {}
    m(api.placeAssets).mockImplementation(() => new Promise((_, reject) => (fail = reject)))
    const w = mountPanel()
    await settle()
    await click(byTestId('asset-place')[1])
    one('asset-place-send').click()
    one('asset-place-send').click()
    await settle()
    expect(m(api.placeAssets)).toHaveBeenCalledTimes(1)
    expect(m(api.placeAssets).mock.calls[0]![1]).toEqual({ asset_ids: ['s1'], locale: 'de-DE', slot_type: 'screenshot', group: 'IPHONE_6_7', version_id: 'v1' })
    fail(new ApiError('cannot place 11 assets into IPHONE_6_7 (screenshot): exceeds max count 10', 400, null))
    await settle()
    expect(m(toast.error)).toHaveBeenCalledWith('cannot place 11 assets into IPHONE_6_7 (screenshot): exceeds max count 10')
    expect(byTestId('asset-place-form')).toHaveLength(1)
    w.unmount()
  })

  it('selection kept across reloads only for ids still in the library', async () => {
    const w = mountPanel()
    await settle()
    await click(one('assets-select-all').querySelector('input'))
    m(api.getAssetLibrary).mockResolvedValue([lib[1]] as any)
    m(api.deleteAsset).mockResolvedValue({})
    await click(byTestId('asset-delete')[0])
    await settle()
    // The delete names the asset and waits for the answer.
    expect(confirmState.open).toBe(true)
    expect(confirmState.destructive).toBe(true)
    expect(confirmState.description).toContain(lib[0].name)
    expect(m(api.deleteAsset)).not.toHaveBeenCalled()
    answerConfirm(true)
    await settle()
    expect(m(api.deleteAsset)).toHaveBeenCalledWith('app1', 'h1')
    expect(one('assets-place-selected').textContent).toContain('(1)')
    w.unmount()
  })
})
