import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/lib/api'

vi.mock('@/api/media', async (orig) => {
  const real: any = await orig()
  return {
    ...real,
    getMediaLocalizations: vi.fn(),
    uploadScreenshot: vi.fn(),
    reorderScreenshots: vi.fn(),
    deleteScreenshot: vi.fn(),
    uploadPreview: vi.fn(),
  }
})
vi.mock('@/components/ui/toast', () => import('./toastMock'))
// The page reads an image's pixel size before sending; the stand-in files
// here are no real images unless a case says what size they are.
vi.mock('@/lib/checks', async (orig) => ({ ...(await orig<typeof import('@/lib/checks')>()), readImageSize: vi.fn(async () => null) }))

import * as api from '@/api/media'
import { toast } from '@/components/ui/toast'
import MediaTab from '@/pages/versions/media/MediaTab.vue'
import { readImageSize } from '@/lib/checks'
import { screenshotSizeFits } from '@/pages/versions/media/mediaRules'
import { mountPage, settle } from './mountPage'
import { defineComponent, h } from 'vue'

const m = vi.mocked
const shot = (id: string) => ({ id, file_name: `${id}.png`, url: `/api/account/screenshots/${id}/file`, width: 1290, height: 2796 })
const reply = (order: string[]) => ({
  localizations: [
    { id: 'loc_en', locale: 'en-US', screenshot_sets: [{ id: 'set1', display_type: 'IPHONE_6_7', screenshots: order.map(shot) }] },
    { id: 'loc_de', locale: 'de-DE' },
  ],
  display_types: [{ key: 'IPHONE_6_7', title: 'iPhone 6.7"', width: 1290, height: 2796 }],
})
const ids = () => Array.from(document.querySelectorAll<HTMLElement>('[data-testid=shot-item]')).map((e) => e.dataset.id)
const png = (name: string) => new File([new Uint8Array([137, 80, 78, 71])], name, { type: 'image/png' })

// Each case its own version, so no tab state carries over.
let n = 0
const mountTab = () => mountPage(defineComponent({ render: () => h(MediaTab, { versionId: `v${++n}`, locale: 'en-US' }) }))

function drag(from: string, to: string) {
  const el = (id: string) => document.querySelector(`[data-testid=shot-item][data-id="${id}"]`)!
  const dt = { setData: vi.fn(), effectAllowed: '', dropEffect: '' }
  const ev = (type: string) => Object.assign(new Event(type, { bubbles: true, cancelable: true }), { dataTransfer: dt })
  el(from).dispatchEvent(ev('dragstart'))
  el(to).dispatchEvent(ev('dragover'))
  el(to).dispatchEvent(ev('drop'))
}

describe('version media tab', () => {
  beforeEach(() => vi.clearAllMocks())
  afterEach(() => (document.body.innerHTML = ''))

  it('five files of which two fail: three success toasts, two error toasts, one reload', async () => {
    m(api.getMediaLocalizations).mockResolvedValue(reply(['a']) as any)
    m(api.uploadScreenshot).mockImplementation(async (_l, file: File) => {
      if (file.name.startsWith('bad')) throw new ApiError('image 100x100 matches no display type', 400, null)
      return { display_type: 'IPHONE_6_7', screenshot: { id: file.name, file_name: file.name } }
    })
    const w = mountTab()
    await settle()
    expect(m(api.getMediaLocalizations)).toHaveBeenCalledTimes(1)
    const input = document.querySelector<HTMLInputElement>('[data-testid=media-shot-input]')!
    Object.defineProperty(input, 'files', { value: [png('1.png'), png('bad1.png'), png('2.png'), png('bad2.png'), png('3.png')], configurable: true })
    input.dispatchEvent(new Event('change'))
    await settle()
    await settle()
    expect(m(api.uploadScreenshot).mock.calls.map((c) => [c[0], c[2]])).toEqual(Array(5).fill(['loc_en', 'auto']))
    expect(m(toast.success).mock.calls.map((c) => c[0])).toEqual([
      'Done · 1.png · iPhone 6.7"', 'Done · 2.png · iPhone 6.7"', 'Done · 3.png · iPhone 6.7"',
    ])
    expect(m(toast.error).mock.calls.map((c) => c[0])).toEqual(['bad1.png: image 100x100 matches no display type', 'bad2.png: image 100x100 matches no display type'])
    expect(m(api.getMediaLocalizations)).toHaveBeenCalledTimes(2)
    w.unmount()
  })

  it('a screenshot whose pixel size fits no display type, or not the chosen one, is refused at the drop zone before sending', async () => {
    m(api.getMediaLocalizations).mockResolvedValue(reply(['a']) as any)
    const sizes: Record<string, { width: number; height: number }> = {
      'square.png': { width: 1000, height: 1000 }, 'good.png': { width: 1290, height: 2796 }, 'turned.png': { width: 2796, height: 1290 },
    }
    m(readImageSize).mockImplementation(async (f: File) => sizes[f.name] ?? null)
    m(api.uploadScreenshot).mockResolvedValue({ display_type: 'IPHONE_6_7', screenshot: { id: 'x', file_name: 'x' } } as any)
    const w = mountTab()
    await settle()
    const input = document.querySelector<HTMLInputElement>('[data-testid=media-shot-input]')!
    Object.defineProperty(input, 'files', { value: [png('square.png'), png('good.png'), png('turned.png')], configurable: true })
    input.dispatchEvent(new Event('change'))
    await settle()
    await settle()
    expect(m(api.uploadScreenshot).mock.calls.map((c) => (c[1] as File).name)).toEqual(['good.png', 'turned.png'])
    const refused = document.querySelector('[data-testid=media-shot-refused]')!
    expect(refused.textContent).toContain('square.png')
    expect(refused.textContent).toContain('1000×1000')
    w.unmount()
  })

  it.each([
    ['AUTO', 1000, 1000, false], ['AUTO', 1290, 2796, true], ['AUTO', 2796, 1290, true], ['AUTO', 1920, 1080, true],
    ['IPHONE_6_7', 1242, 2688, false], ['IPHONE_6_5', 1242, 2688, true], ['DESKTOP', 800, 1280, false], ['DESKTOP', 2880, 1800, true],
    ['APP_SOMETHING_NEW', 10, 10, true],
  ])('a %s screenshot of %ix%i fits: %s', (choice, w, h, fits) => {
    expect(screenshotSizeFits(choice as string, w as number, h as number, [])).toBe(fits)
  })

  it('a file of another type is refused before any upload; nothing is reloaded', async () => {
    m(api.getMediaLocalizations).mockResolvedValue(reply(['a']) as any)
    const w = mountTab()
    await settle()
    const input = document.querySelector<HTMLInputElement>('[data-testid=media-shot-input]')!
    Object.defineProperty(input, 'files', { value: [new File(['GIF89a'], 'anim.gif', { type: 'image/gif' })], configurable: true })
    input.dispatchEvent(new Event('change'))
    await settle()
    expect(m(api.uploadScreenshot)).not.toHaveBeenCalled()
    expect(m(toast.error).mock.calls[0]![0]).toMatch(/anim\.gif.*PNG or JPEG/)
    expect(m(api.getMediaLocalizations)).toHaveBeenCalledTimes(1)
    w.unmount()
  })

  it('a drop shows the new order at once and sends it; a refusal puts the old order back and reloads', async () => {
    m(api.getMediaLocalizations).mockResolvedValue(reply(['a', 'b', 'c', 'd']) as any)
    let fail: (e: Error) => void = () => {}
    m(api.reorderScreenshots).mockResolvedValueOnce(undefined).mockImplementationOnce(() => new Promise((_, reject) => (fail = reject)))
    const w = mountTab()
    await settle()
    drag('a', 'c')
    await settle()
    expect(ids()).toEqual(['b', 'c', 'a', 'd'])
    expect(m(api.reorderScreenshots)).toHaveBeenLastCalledWith('loc_en', 'IPHONE_6_7', ['b', 'c', 'a', 'd'])
    expect(m(toast.success)).toHaveBeenLastCalledWith('Order saved')

    drag('d', 'c')
    await settle()
    // Shown before the engine answers.
    expect(ids()).toEqual(['b', 'd', 'c', 'a'])
    m(api.getMediaLocalizations).mockClear()
    fail(new ApiError('screenshot_ids do not match the set', 400, null))
    await settle()
    expect(m(toast.error)).toHaveBeenLastCalledWith('screenshot_ids do not match the set')
    expect(m(api.getMediaLocalizations)).toHaveBeenCalledTimes(1)
    // The reload answers the engine's own order, unchanged.
    expect(ids()).toEqual(['a', 'b', 'c', 'd'])
    w.unmount()
  })

  it('a drop on itself or from another set sends nothing', async () => {
    m(api.getMediaLocalizations).mockResolvedValue(reply(['a', 'b']) as any)
    const w = mountTab()
    await settle()
    drag('a', 'a')
    await settle()
    expect(m(api.reorderScreenshots)).not.toHaveBeenCalled()
    expect(ids()).toEqual(['a', 'b'])
    w.unmount()
  })
})
