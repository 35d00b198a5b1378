// One App Store version and what hangs off it: its localized texts, builds
// it can take, the app's in-app purchases, the metadata archive and the
// translation of texts between locales.
import { apiFetch, uploadFile } from '@/lib/api'
import { appPath, versionPath } from './apps'
import type { ScreenshotSet, PreviewSet } from './media'

// A localization's media sets, as the media module reads them.
export type { MediaItem, ScreenshotSet, PreviewSet } from './media'

export interface Localization {
  id: string
  locale: string
  name?: string
  subtitle?: string
  description?: string
  keywords?: string
  promotional_text?: string
  whats_new?: string
  support_url?: string
  screenshot_sets?: ScreenshotSet[] | null
  preview_sets?: PreviewSet[] | null
}

export interface DisplayType {
  key: string
  title: string
  width: number
  height: number
}

export interface LocalizationList {
  localizations?: Localization[] | null
  locales?: string[] | null
  display_types?: DisplayType[] | null
}

export interface EditorVersion {
  id: string
  app_id?: string
  version_string?: string
  build_number?: string
  build_id?: string
  platform?: string
  state?: string
  release_type?: string
  phased_release?: string
  copyright?: string
  review_detail?: string
}

export interface StoredFile {
  id: string
  name: string
  kind?: string
  size?: number
}

// The builds a version can take: the app's builds list.
export { getBuilds, type Build } from './commerce'

export interface Iap {
  id?: string
  product_id?: string
  reference_name?: string
  type?: string
  state?: string
  price_point?: string
}

export interface BasicsBody {
  build_number: string
  release_type: string
  phased_release: string
  copyright: string
  review_detail: string
}

export type AttachBody = { build_id: string; build_number: string } | { file_id: string }

export interface IapBody {
  product_id: string
  reference_name: string
  type: string
  price_point: string
}

export interface TranslateBody {
  source_locale: string
  target_locales: string[]
  fields: string[]
  overwrite: boolean
}

const json = (method: string, body: unknown) => ({ method, body: JSON.stringify(body) })

export const getVersion = (id: string) => apiFetch<EditorVersion>(versionPath(id))
export const updateVersion = (id: string, body: BasicsBody) => apiFetch<EditorVersion>(versionPath(id), json('PATCH', body))
export const attachBuild = (id: string, body: AttachBody) => apiFetch<EditorVersion>(`${versionPath(id)}/build`, json('POST', body))
export const getLocalizations = (id: string) => apiFetch<LocalizationList>(`${versionPath(id)}/localizations`)
export const saveLocalization = (id: string, body: Record<string, unknown>) =>
  apiFetch<Localization>(`${versionPath(id)}/localizations`, json('POST', body))
export const getFiles = () => apiFetch<StoredFile[] | null>('/api/files')
export const getIaps = (appId: string) => apiFetch<Iap[] | null>(`${appPath(appId)}/iaps`)
export const createIap = (appId: string, body: IapBody) => apiFetch<unknown>(`${appPath(appId)}/iaps`, json('POST', body))
export const metadataExportUrl = (id: string) => `${versionPath(id)}/metadata/export`
export const importMetadata = (id: string, file: Blob) =>
  uploadFile<{ imported_locales?: string[] | null }>(`${versionPath(id)}/metadata/import`, file)
export const translateLocalizations = (id: string, body: TranslateBody) =>
  apiFetch<{ translated?: unknown[] | null }>(`${versionPath(id)}/localizations/translate`, json('POST', body))
