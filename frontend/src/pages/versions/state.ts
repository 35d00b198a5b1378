// The editor's page state, shared by its tabs, and the three reloads that
// refill it: full (everything), version (after a save of the basics) and
// localizations (after text or media changes).
import { computed, inject, provide, reactive, ref, shallowRef, type InjectionKey, type Ref } from 'vue'
import { toastError } from '@/components/ui'
import { getApp, getReadiness, type Readiness } from '@/api/apps'
import type { MediaLocalization } from '@/api/media'
import {
  getBuilds, getFiles, getIaps, getLocalizations, getVersion,
  type Build, type DisplayType, type EditorVersion, type Iap, type Localization, type StoredFile,
} from '@/api/versions'
import { baselineOf, basicsChanged, basicsFrom, dirtyIds, mediaCounts, mergeBasics, mergeUnsaved, newIapForm, selectedAfterRead, type Baseline, type TabValue } from './editor'

export function createEditorState(versionId: Ref<string>) {
  const version = ref<EditorVersion | null>(null)
  const appName = ref('')
  const localizations = ref<Localization[]>([])
  const locales = ref<string[]>([])
  const displayTypes = ref<DisplayType[]>([])
  const selectedId = ref('')
  const files = ref<StoredFile[]>([])
  const builds = ref<Build[]>([])
  const iaps = ref<Iap[]>([])
  const readiness = ref<Readiness>({ score: 0, checks: [] })
  const loading = ref(false)
  // The failure of the first read: with no version read there is nothing
  // true to show, and a Save would send the blank form over the stored one.
  const readError = shallowRef<unknown>(null)
  // The purchases' failed read, while none has been read: an empty list
  // then would be made up, and adding one would be offered over it.
  const iapsError = shallowRef<unknown>(null)
  const iapsLoading = ref(false)
  const busy = ref(false)
  const tab = ref<TabValue>('basic')
  const buildChoice = ref('')
  const basics = reactive(basicsFrom(null))
  const iapForm = reactive(newIapForm())
  const baseline = shallowRef<Baseline>(new Map())
  // The basics as last read, so typed values can be told from stored ones.
  const basicsBase = shallowRef(basicsFrom(null))

  const appId = computed(() => version.value?.app_id || '')
  const selected = computed(() => localizations.value.find((l) => l.id === selectedId.value) || null)
  const counts = computed(() => mediaCounts(localizations.value))
  const dirty = computed(() => dirtyIds(localizations.value, baseline.value))
  const basicsDirty = computed(() => basicsChanged(basics, basicsBase.value))
  const unsaved = computed(() => basicsDirty.value || dirty.value.size > 0)

  // `keep` carries the basics typed and not saved over the fresh version
  // (an attach or an import reloads everything); a save does not keep them.
  function storeVersion(v: EditorVersion, keep = false) {
    version.value = v
    const fresh = basicsFrom(v)
    Object.assign(basics, keep ? mergeBasics(basics, basicsBase.value, fresh) : fresh)
    basicsBase.value = fresh
  }

  // `keep` carries unsaved texts of other locales over the fresh list;
  // `saved` is the locale just saved, whose stored texts win.
  function storeLocalizations(r: { localizations?: Localization[] | null; locales?: string[] | null; display_types?: DisplayType[] | null }, keep: boolean, saved = '') {
    const fresh = r.localizations || []
    localizations.value = keep ? mergeUnsaved(fresh, localizations.value, baseline.value, saved) : fresh
    baseline.value = baselineOf(fresh)
    locales.value = r.locales || []
    displayTypes.value = r.display_types || []
    selectedId.value = selectedAfterRead(selectedId.value, localizations.value)
  }

  const settle = <T>(p: Promise<T>, empty: T) => p.then((v) => v ?? empty, () => empty)

  async function fullReload(opts: { keepEdits?: boolean } = {}) {
    const id = versionId.value
    if (!id) return
    loading.value = true
    try {
      const [v, l, f] = await Promise.all([getVersion(id), getLocalizations(id), settle(getFiles(), [] as StoredFile[])])
      if (id !== versionId.value) return
      storeVersion(v, true)
      readError.value = null
      storeLocalizations(l, opts.keepEdits !== false)
      files.value = f || []
      const app = v.app_id || ''
      const [a, b, i, r] = await Promise.all([
        app ? settle(getApp(app).then((x) => x?.name || ''), '') : Promise.resolve(''),
        app ? settle(getBuilds(app), [] as Build[]) : Promise.resolve([] as Build[]),
        app ? getIaps(app).then((list) => list || [], (e: unknown) => e) : Promise.resolve([] as Iap[]),
        app ? settle(getReadiness(app), { score: 0, checks: [] } as Readiness) : Promise.resolve({ score: 0, checks: [] } as Readiness),
      ])
      if (id !== versionId.value) return
      appName.value = a
      builds.value = b || []
      if (Array.isArray(i)) {
        iaps.value = i
        iapsError.value = null
      } else if (!iaps.value.length) iapsError.value = i
      readiness.value = r || { score: 0, checks: [] }
    } catch (e) {
      if (id !== versionId.value) return
      // Once read, the version stays on show and the failed reload is told.
      if (version.value) toastError(e)
      else readError.value = e
    } finally {
      loading.value = false
    }
  }

  const readReadiness = () => (appId.value ? getReadiness(appId.value).then((r) => r, () => null) : Promise.resolve(null))

  async function versionReload() {
    const [v, r] = await Promise.all([getVersion(versionId.value), readReadiness()])
    storeVersion(v)
    if (r) readiness.value = r
  }

  async function localizationReload(saved = '') {
    const [l, r] = await Promise.all([getLocalizations(versionId.value), readReadiness()])
    storeLocalizations(l, true, saved)
    if (r) readiness.value = r
  }

  // The media tab's sets as it just read them, laid over the localizations
  // held here (their texts, edited or not, stay as they are), and the
  // readiness read again.
  function takeMedia(list: MediaLocalization[]) {
    const byId = new Map(list.map((m) => [m.id, m]))
    localizations.value = localizations.value.map((l) => {
      const m = byId.get(l.id)
      return m ? { ...l, screenshot_sets: m.screenshot_sets, preview_sets: m.preview_sets } : l
    })
    void readReadiness().then((r) => {
      if (r) readiness.value = r
    })
  }

  // A failure with nothing read yet shows in the tab; over a list on show
  // it is thrown for the caller to tell.
  async function reloadIaps() {
    if (!appId.value) return
    iapsLoading.value = true
    try {
      iaps.value = (await getIaps(appId.value)) || []
      iapsError.value = null
    } catch (e) {
      if (iaps.value.length) throw e
      iapsError.value = e
    } finally {
      iapsLoading.value = false
    }
  }

  return {
    versionId, version, appName, localizations, locales, displayTypes, selectedId, selected, files, builds, iaps, iapsError, iapsLoading, readiness,
    loading, readError, busy, tab, buildChoice, basics, iapForm, baseline, appId, counts, dirty, basicsDirty, unsaved,
    fullReload, versionReload, localizationReload, takeMedia, reloadIaps,
  }
}

export type EditorState = ReturnType<typeof createEditorState>
const KEY: InjectionKey<EditorState> = Symbol('version-editor')
export const provideEditor = (s: EditorState) => provide(KEY, s)
export const useEditor = () => inject(KEY)!
