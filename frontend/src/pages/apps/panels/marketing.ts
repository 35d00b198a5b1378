// Rules of the custom pages and page tests tab: state colours, the forms,
// the range rule of the test numbers and the asset dialog's filter.
import type { AssetPlacement, AssetSpec, CustomPage, CustomPageBody, Experiment, ExperimentBody, LibraryAsset } from '@/api/marketing'

const SUCCESS = new Set(['ACTIVE', 'IN_PROGRESS', 'RUNNING', 'ACCEPTED', 'COMPLETED', 'READY_FOR_SALE', 'APPROVED'])

export function stateVariant(state?: string): 'success' | 'destructive' | 'secondary' | 'info' {
  const s = state || ''
  if (SUCCESS.has(s)) return 'success'
  if (s === 'REJECTED') return 'destructive'
  if (s === 'STOPPED' || s === 'INACTIVE') return 'secondary'
  return 'info'
}

export const EXPERIMENT_STATES = [
  'PREPARE_FOR_SUBMISSION', 'READY_FOR_REVIEW', 'WAITING_FOR_REVIEW', 'IN_REVIEW', 'ACCEPTED',
  'APPROVED', 'IN_PROGRESS', 'COMPLETED', 'STOPPED', 'REJECTED',
] as const

export function pageForm(p?: CustomPage | null): CustomPageBody {
  return {
    name: p?.name || '',
    from_version_id: '',
    url: p?.url || '',
    locale: p?.locale || 'en-US',
    visible: p ? !!p.visible : true,
    state: p?.state || 'READY_FOR_REVIEW',
    notes: p?.notes || '',
  }
}

export function versionChoices(versions: readonly { id: string; version_string?: string; state?: string }[], none: string) {
  return [{ label: none, value: '' }, ...versions.map((v) => ({ label: `${v.version_string || ''} (${v.state || v.id})`, value: v.id }))]
}

export function placementCounts(placements: readonly AssetPlacement[], pageId: string) {
  let header = 0
  let search = 0
  for (const p of placements) {
    if (p.custom_page_id !== pageId) continue
    if (p.slot_type === 'header') header++
    else if (p.slot_type === 'search') search++
  }
  return { header, search }
}

// Rounded, the default when not a number, else held within the bounds.
export function rangeRule(value: unknown, min: number, max: number, fallback: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : NaN
  if (!Number.isFinite(n)) return fallback
  return Math.min(max, Math.max(min, Math.round(n)))
}

export const clampTraffic = (v: unknown) => rangeRule(v, 1, 100, 50)
export const clampTreatments = (v: unknown) => rangeRule(v, 1, 5, 2)

export interface ExperimentForm {
  name: string
  traffic_proportion: number | string
  treatments_count: number | string
  state: string
}

export function experimentForm(e?: Experiment | null): ExperimentForm {
  return {
    name: e?.name || '',
    traffic_proportion: e?.traffic_proportion ?? 50,
    treatments_count: e?.treatments_count ?? 2,
    state: e?.state || 'PREPARE_FOR_SUBMISSION',
  }
}

export function experimentBody(f: ExperimentForm): ExperimentBody {
  return { name: f.name, traffic_proportion: clampTraffic(f.traffic_proportion), treatments_count: clampTreatments(f.treatments_count), state: f.state }
}

export type Slot = 'header' | 'search'
export const slotGroup = (slot: Slot) => (slot === 'search' ? 'SEARCH_RESULT_ARTWORK' : 'HEADER_ARTWORK')

export function slotSpec(specs: readonly AssetSpec[], slot: Slot): AssetSpec | null {
  return specs.find((s) => s.group === slotGroup(slot)) ?? null
}

export const sizesText = (spec: AssetSpec) => (spec.dimensions || []).map((d) => `${d.width}x${d.height}`).join(', ')

function fits(a: LibraryAsset, spec: AssetSpec): boolean {
  const w = Number(a.width)
  const h = Number(a.height)
  return (spec.dimensions || []).some((d) => (d.width === w && d.height === h) || (!!spec.allow_rotated && d.width === h && d.height === w))
}

// The library records that may go into a slot: all of them without a spec;
// with one, a sized record must match a size (or its rotation, when the
// spec allows that), and an unsized one must be of the slot's kind or group.
export function compatibleAssets(library: readonly LibraryAsset[], spec: AssetSpec | null, slot: Slot): LibraryAsset[] {
  if (!spec) return [...library]
  return library.filter((a) => {
    const sized = Number(a.width) > 0 && Number(a.height) > 0
    if (sized) return fits(a, spec)
    return a.asset_type === slot || a.group === spec.group
  })
}

export function assetOptionLabel(a: LibraryAsset): string {
  const detail = a.dimensions || a.group || a.kind
  return detail ? `${a.name || a.id} (${detail})` : a.name || a.id
}

export function placedOnPage(placements: readonly AssetPlacement[], pageId: string): AssetPlacement[] {
  return placements.filter((p) => p.custom_page_id === pageId && (p.slot_type === 'header' || p.slot_type === 'search'))
}
