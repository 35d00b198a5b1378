import { beforeEach, describe, expect, test, vi } from 'vitest'
import { ref } from 'vue'

const api = vi.hoisted(() => ({
  getVersion: vi.fn(), getLocalizations: vi.fn(), getFiles: vi.fn(), getBuilds: vi.fn(), getIaps: vi.fn(), getApp: vi.fn(), getReadiness: vi.fn(),
}))
const toasts = vi.hoisted(() => ({ toastError: vi.fn() }))
vi.mock('@/api/versions', () => ({ getVersion: api.getVersion, getLocalizations: api.getLocalizations, getFiles: api.getFiles, getBuilds: api.getBuilds, getIaps: api.getIaps }))
vi.mock('@/api/apps', () => ({ getApp: api.getApp, getReadiness: api.getReadiness }))
vi.mock('@/components/ui', () => ({ toastError: toasts.toastError }))

import { createEditorState } from '@/pages/versions/state'

const version = { id: 'v1', app_id: 'a1', version_string: '1.0', release_type: 'AFTER_APPROVAL', copyright: '© A' }
const locs = (name = 'One') => ({ localizations: [{ id: 'l1', locale: 'en-US', name }, { id: 'l2', locale: 'ja', name: 'Ichi' }], locales: ['en-US', 'ja', 'ko'], display_types: [] })
const fail = () => Promise.reject(new Error('down'))

beforeEach(() => {
  vi.clearAllMocks()
  api.getVersion.mockResolvedValue(version)
  api.getLocalizations.mockResolvedValue(locs())
  api.getFiles.mockResolvedValue([{ id: 'f', name: 'A.ipa', kind: 'ipa' }])
  api.getBuilds.mockResolvedValue([{ id: 'b' }])
  api.getIaps.mockResolvedValue([{ id: 'i' }])
  api.getApp.mockResolvedValue({ id: 'a1', name: 'App' })
  api.getReadiness.mockResolvedValue({ score: 80, checks: [] })
})

describe('editor reloads', () => {
  test('a full reload fills the page and selects the first localization', async () => {
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    expect([s.appName.value, s.files.value.length, s.builds.value.length, s.iaps.value.length, s.readiness.value.score, s.selectedId.value]).toEqual(['App', 1, 1, 1, 80, 'l1'])
    expect({ ...s.basics }).toEqual({ build_number: '', release_type: 'AFTER_APPROVAL', phased_release: '', copyright: '© A', review_detail: '' })
    expect(s.loading.value).toBe(false)
  })

  test('reads besides the version and its texts fall back to empty values silently', async () => {
    for (const f of [api.getFiles, api.getBuilds, api.getIaps, api.getApp, api.getReadiness]) f.mockImplementation(fail)
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    expect([s.appName.value, s.files.value, s.builds.value, s.iaps.value, s.readiness.value]).toEqual(['', [], [], [], { score: 0, checks: [] }])
    expect(s.version.value?.id).toBe('v1')
    expect(toasts.toastError).not.toHaveBeenCalled()
    // The purchases' failure is kept to show in their tab, until a read
    // succeeds; a failure over a list on show is the caller's to tell.
    expect((s.iapsError.value as Error)?.message).toBe('down')
    api.getIaps.mockResolvedValue([{ id: 'i' }])
    await s.reloadIaps()
    expect([s.iaps.value.length, s.iapsError.value, s.iapsLoading.value]).toEqual([1, null, false])
    api.getIaps.mockImplementation(fail)
    await expect(s.reloadIaps()).rejects.toThrow('down')
    expect([s.iaps.value.length, s.iapsError.value]).toEqual([1, null])
  })

  test('a failed version read says so and leaves the page as it was', async () => {
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    api.getVersion.mockImplementation(fail)
    await s.fullReload()
    expect(toasts.toastError).toHaveBeenCalledTimes(1)
    expect(s.version.value?.id).toBe('v1')
    expect(s.localizations.value.length).toBe(2)
    expect(s.loading.value).toBe(false)
  })

  test('a failed first read stands in the page, not in a toast, until a retry reads the version', async () => {
    api.getVersion.mockImplementation(fail)
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    expect([s.version.value, (s.readError.value as Error)?.message, s.loading.value]).toEqual([null, 'down', false])
    expect(toasts.toastError).not.toHaveBeenCalled()
    api.getVersion.mockResolvedValue(version)
    await s.fullReload()
    expect([s.version.value?.id, s.readError.value, s.basics.copyright]).toEqual(['v1', null, '© A'])
  })

  test('a failed readiness read keeps the previous readiness', async () => {
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    api.getReadiness.mockImplementation(fail)
    await s.versionReload()
    await s.localizationReload()
    expect(s.readiness.value.score).toBe(80)
  })

  test('a localization reload keeps unsaved edits of other locales, and an import does not', async () => {
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    s.localizations.value[1].name = 'Ichi, edited'
    s.localizations.value[0].name = 'Saved'
    api.getLocalizations.mockResolvedValue(locs('Saved'))
    await s.localizationReload('l1')
    expect(s.localizations.value.map((l) => l.name)).toEqual(['Saved', 'Ichi, edited'])
    expect([...s.dirty.value]).toEqual(['l2'])
    await s.fullReload({ keepEdits: false })
    expect(s.localizations.value.map((l) => l.name)).toEqual(['Saved', 'Ichi'])
    expect(s.dirty.value.size).toBe(0)
  })

  test('the selection stays while its localization exists', async () => {
    const s = createEditorState(ref('v1'))
    await s.fullReload()
    s.selectedId.value = 'l2'
    await s.localizationReload()
    expect(s.selectedId.value).toBe('l2')
    api.getLocalizations.mockResolvedValue({ localizations: [{ id: 'l1', locale: 'en-US' }] })
    await s.localizationReload()
    expect(s.selectedId.value).toBe('l1')
  })
})
