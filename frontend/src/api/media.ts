// Store listing media: a version localization's screenshots and preview
// videos, and an app's asset library with its specifications and placements.
import { apiFetch, uploadFile } from '@/lib/api'
import { appPath } from './apps'

// One screenshot or preview video of a set.
export interface MediaItem {
  id: string
  file_name?: string
  size?: number
  state?: string
  url?: string
  width?: number
  height?: number
}

export interface ScreenshotSet {
  id: string
  display_type: string
  screenshots?: MediaItem[] | null
}

export interface PreviewSet {
  id: string
  display_type: string
  previews?: MediaItem[] | null
}

export interface DisplayType {
  key: string
  title?: string
  width?: number
  height?: number
}

export interface MediaLocalization {
  id: string
  locale: string
  name?: string
  screenshot_sets?: ScreenshotSet[] | null
  preview_sets?: PreviewSet[] | null
}

export interface MediaLocalizationList {
  localizations?: MediaLocalization[] | null
  locales?: string[] | null
  display_types?: DisplayType[] | null
}

const locPath = (id: string) => `/api/account/version-localizations/${encodeURIComponent(id)}`

export const getMediaLocalizations = (versionId: string) =>
  apiFetch<MediaLocalizationList>(`/api/account/versions/${encodeURIComponent(versionId)}/localizations`)

export interface ScreenshotUploadReply {
  display_type?: string
  screenshot?: MediaItem
}
export const uploadScreenshot = (locId: string, file: File, displayType: string) =>
  uploadFile<ScreenshotUploadReply>(`${locPath(locId)}/screenshots`, file, { display_type: displayType })
export const deleteScreenshot = (locId: string, id: string) =>
  apiFetch<unknown>(`${locPath(locId)}/screenshots/${encodeURIComponent(id)}`, { method: 'DELETE' })
export const reorderScreenshots = (locId: string, displayType: string, ids: string[]) =>
  apiFetch<unknown>(`${locPath(locId)}/screenshots/reorder`, {
    method: 'PUT',
    body: JSON.stringify({ display_type: displayType, screenshot_ids: ids }),
  })
export const copyScreenshots = (locId: string, targetLocaleIds: string[], displayTypes: string[]) =>
  apiFetch<{ copied?: number }>(`${locPath(locId)}/screenshots/copy`, {
    method: 'POST',
    body: JSON.stringify({ target_locale_ids: targetLocaleIds, display_types: displayTypes }),
  })

export interface PreviewUploadReply {
  preview?: MediaItem
}
export const uploadPreview = (locId: string, file: File, fields: Record<string, string>) =>
  uploadFile<PreviewUploadReply>(`${locPath(locId)}/previews`, file, fields)
export const deletePreview = (locId: string, id: string) =>
  apiFetch<unknown>(`${locPath(locId)}/previews/${encodeURIComponent(id)}`, { method: 'DELETE' })
export const reorderPreviews = (locId: string, displayType: string, ids: string[]) =>
  apiFetch<unknown>(`${locPath(locId)}/previews/reorder`, {
    method: 'POST',
    body: JSON.stringify({ display_type: displayType, preview_ids: ids }),
  })

// The asset library.
export interface AssetPlacementRef {
  id: string
  target_type?: string
  slot_type?: string
  group?: string
  locale?: string
}

export interface LibraryAsset {
  id: string
  name?: string
  kind?: string
  asset_type?: string
  group?: string
  locale?: string
  dimensions?: string
  width?: number
  height?: number
  size?: number
  sha256?: string
  reuse_count?: number
  url?: string
  placements?: AssetPlacementRef[] | null
}

export interface AssetSpec {
  group: string
  asset_type?: string
  display_name?: string
  dimensions?: { width: number; height: number }[] | null
  allow_rotated?: boolean
  aspect_ratio?: string
  mime_types?: string[] | null
  max_count?: number
}

export interface AssetSpecReply {
  specs?: AssetSpec[] | null
  source?: string
}

export interface AssetUploadReply {
  asset?: LibraryAsset
  reused?: boolean
  id?: string
  name?: string
  dimensions?: string
  sha256?: string
}

export interface AssetPlaceBody {
  asset_ids: string[]
  locale: string
  slot_type: string
  group: string
  version_id?: string
  custom_page_id?: string
}

export interface AssetRegisterBody {
  name: string
  kind: string
  locale: string
  dimensions: string
  size: number
  url: string
}

// A custom product page as the library's place dialog names it.
export interface CustomPageRef {
  id: string
  name?: string
  locale?: string
}

export interface StoredFileRef {
  id: string
  name?: string
  size?: number
}

export const getAssetLibrary = (appId: string) => apiFetch<LibraryAsset[] | null>(`${appPath(appId)}/assets/library`)
export const getAssetList = (appId: string) => apiFetch<LibraryAsset[] | null>(`${appPath(appId)}/assets`)
export const getAssetSpecs = (appId: string, type: string) =>
  apiFetch<AssetSpecReply>(`${appPath(appId)}/assets/specs${type ? `?type=${encodeURIComponent(type)}` : ''}`)
export const getCustomPages = (appId: string) => apiFetch<CustomPageRef[] | null>(`${appPath(appId)}/custom-pages`)
export const uploadAsset = (appId: string, file: File, fields: Record<string, string>) =>
  uploadFile<AssetUploadReply>(`${appPath(appId)}/assets/upload`, file, fields)
export const placeAssets = (appId: string, body: AssetPlaceBody) =>
  apiFetch<unknown>(`${appPath(appId)}/assets/place`, { method: 'POST', body: JSON.stringify(body) })
export const registerAsset = (appId: string, body: AssetRegisterBody) =>
  apiFetch<unknown>(`${appPath(appId)}/assets`, { method: 'POST', body: JSON.stringify(body) })
export const deleteAsset = (appId: string, id: string) =>
  apiFetch<unknown>(`${appPath(appId)}/assets/${encodeURIComponent(id)}`, { method: 'DELETE' })
export const storeRegistrationFile = (file: File) =>
  uploadFile<{ file?: StoredFileRef } & Partial<StoredFileRef>>('/api/files?upload_asc=0', file)
export const storedFileUrl = (id: string) => `/api/files/${encodeURIComponent(id)}/download`
