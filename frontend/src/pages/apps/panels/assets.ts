// The asset library panel's rules: the group an asset type brings, the spec
// an upload is checked against, the local size check, what a placement and a
// registration send, and how rows show thumbnails, reuse and placements.
import type { AppVersionRef } from '@/api/apps'
import type { AssetPlaceBody, AssetSpec, CustomPageRef, LibraryAsset } from '@/api/media'

export const ASSET_TYPES = ['screenshot', 'preview', 'header', 'search'] as const

// Header and search artwork have one group each; a preview goes to the
// iPhone Duo group; a screenshot keeps the group chosen.
export function groupForType(type: string, group: string): string {
  if (type === 'header') return 'HEADER_ARTWORK'
  if (type === 'search') return 'SEARCH_RESULT_ARTWORK'
  if (type === 'preview') return 'IPHONE_DUO_PROFILE'
  return group
}

export function uploadSpec(specs: readonly AssetSpec[], group: string, type: string): AssetSpec | null {
  return (
    specs.find((s) => s.group === group && (!type || s.asset_type === type)) ||
    specs.find((s) => s.group === group) ||
    null
  )
}

// Whether a detected size is one the spec allows (or its rotation, where allowed).
export function sizePasses(spec: AssetSpec, width: number, height: number): boolean {
  return (spec.dimensions || []).some(
    (d) => (d.width === width && d.height === height) || (!!spec.allow_rotated && d.width === height && d.height === width),
  )
}

export const sizesText = (spec: AssetSpec) => (spec.dimensions || []).map((d) => `${d.width}x${d.height}`).join(', ')

// A registered size: a whole number, 0 for anything else or below 0.
export function sizeRule(value: unknown): number {
  const n = typeof value === 'number' ? value : Number(value)
  if (!Number.isFinite(n) || n < 0) return 0
  return Math.round(n)
}

export interface UploadForm {
  asset_type: string
  group: string
  locale: string
  width: number
  height: number
  dims: string
}

export function uploadFields(form: UploadForm): Record<string, string> {
  const fields: Record<string, string> = { asset_type: form.asset_type, group: form.group, locale: form.locale.trim() || 'en-US' }
  if (form.dims) fields.dimensions = form.dims
  return fields
}

export const isCreative = (a: LibraryAsset) =>
  a.asset_type === 'header' || a.asset_type === 'search' || a.group === 'HEADER_ARTWORK' || a.group === 'SEARCH_RESULT_ARTWORK'

export const isPreviewAsset = (a: LibraryAsset) => a.asset_type === 'preview' || a.kind === 'PREVIEW'

export interface PlaceForm {
  assets: LibraryAsset[]
  target_type: 'version' | 'custom_page'
  version_id: string
  custom_page_id: string
  locale: string
  group: string
  slot_type: string
}

// The form a placement starts from, taken from its first asset.
export function preparePlacement(assets: LibraryAsset[], versions: readonly AppVersionRef[], pages: readonly CustomPageRef[]): PlaceForm | null {
  const first = assets[0]
  if (!first) return null
  const base = { assets, version_id: versions[0]?.id || '', custom_page_id: pages[0]?.id || '', locale: first.locale || 'en-US' }
  if (isCreative(first)) {
    const search = first.asset_type === 'search' || first.group === 'SEARCH_RESULT_ARTWORK'
    return { ...base, target_type: 'custom_page', slot_type: search ? 'search' : 'header', group: search ? 'SEARCH_RESULT_ARTWORK' : 'HEADER_ARTWORK' }
  }
  return {
    ...base,
    target_type: 'version',
    slot_type: isPreviewAsset(first) ? 'preview' : 'screenshot',
    group: first.group || 'IPHONE_DUO_PROFILE',
  }
}

export function placeBody(form: PlaceForm): AssetPlaceBody {
  const body: AssetPlaceBody = {
    asset_ids: form.assets.map((a) => a.id),
    locale: form.locale.trim() || 'en-US',
    slot_type: form.slot_type,
    group: form.group,
  }
  if (form.target_type === 'version') {
    body.version_id = form.version_id
  } else {
    body.custom_page_id = form.custom_page_id
    body.group = form.slot_type === 'header' ? 'HEADER_ARTWORK' : form.slot_type === 'search' ? 'SEARCH_RESULT_ARTWORK' : form.group
  }
  return body
}

// Library records the engine serves itself are shown as images; videos never.
export function thumbUrl(a: LibraryAsset): string {
  return a.url && a.url.startsWith('/api/account/apps/') && !isPreviewAsset(a) ? a.url : ''
}

export function reuseText(a: LibraryAsset, reusedNow: boolean): string {
  const count = a.reuse_count || 0
  if (count <= 0 && !reusedNow) return ''
  return count > 0 ? ` reused ×${count}` : ' reused'
}

export function placementBadges(a: LibraryAsset): { labels: string[]; more: number } {
  const all = a.placements || []
  const labels = all.slice(0, 3).map((p) => `${p.target_type === 'custom_page' ? `CPP:${p.slot_type || ''}` : p.group || ''} · ${p.locale || ''}`)
  return { labels, more: Math.max(0, all.length - 3) }
}

export const keepSelected = (selected: readonly string[], library: readonly LibraryAsset[]) => {
  const ids = new Set(library.map((a) => a.id))
  return selected.filter((id) => ids.has(id))
}

// Selected assets in library order.
export const selectedAssets = (selected: readonly string[], library: readonly LibraryAsset[]) => {
  const set = new Set(selected)
  return library.filter((a) => set.has(a.id))
}
