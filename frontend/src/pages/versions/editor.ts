// The version editor's rules, apart from the page so they can be checked
// on their own: choice lists, what each save sends, the text counters and
// which localizations hold edits not saved yet.
import type { AttachBody, BasicsBody, Build, EditorVersion, IapBody, Localization, StoredFile, TranslateBody } from '@/api/versions'
import { formatSize } from '@/lib/format'

export type TabValue = 'basic' | 'locs' | 'shots' | 'iaps' | 'submit'

export const PRICE_TIERS = ['0.99', '1.99', '2.99', '4.99', '9.99', '19.99', '49.99', '99.99'] as const
export const priceOptions = PRICE_TIERS.map((p) => ({ label: `$${p}`, value: p }))

export const RELEASE_TYPES = [
  { label: 'Manual release', value: 'MANUAL' },
  { label: 'Automatically release', value: 'AFTER_APPROVAL' },
  { label: 'Scheduled release', value: 'SCHEDULED' },
]

export const IAP_TYPES = [
  { label: 'Consumable', value: 'CONSUMABLE' },
  { label: 'Non-Consumable', value: 'NON_CONSUMABLE' },
  { label: 'Auto-Renewable Subscription', value: 'AUTO_RENEWABLE_SUBSCRIPTION' },
  { label: 'Non-Renewing Subscription', value: 'NON_RENEWING_SUBSCRIPTION' },
]

export const SUBTITLE_LIMIT = 30
export const PROMO_LIMIT = 170

// Store texts are measured in characters as a reader sees them: a Chinese
// or Japanese character is one, and so is an emoji that takes two UTF-16
// units, which is what the input's own maxlength would count.
export function charCount(s: string | null | undefined): number {
  if (!s) return 0
  let n = 0
  for (const _ of s) n++
  return n
}

export function clipChars(s: string, limit: number): string {
  if (charCount(s) <= limit) return s
  return Array.from(s).slice(0, limit).join('')
}

export const counterText = (s: string | null | undefined, limit: number) => `${charCount(s)}/${limit}`

export function basicsFrom(v: EditorVersion | null | undefined): BasicsBody {
  return {
    build_number: v?.build_number || '',
    release_type: v?.release_type || 'MANUAL',
    phased_release: v?.phased_release || '',
    copyright: v?.copyright || '',
    review_detail: v?.review_detail || '',
  }
}

export const newIapForm = (): IapBody => ({ product_id: '', reference_name: '', type: 'CONSUMABLE', price_point: PRICE_TIERS[0] })

export interface BuildOption {
  label: string
  value: string
  group: string
  disabled?: boolean
}

export function buildLabel(b: Build): string {
  const head = b.version ? `${b.version} (#${b.build_number || ''})` : `#${b.build_number || b.id}`
  return b.processing_state ? `${head} · ${b.processing_state}` : head
}

export function buildOptions(builds: Build[], files: StoredFile[], remoteGroup: string, localGroup: string): BuildOption[] {
  const out: BuildOption[] = builds.map((b) => ({
    label: buildLabel(b),
    value: `remote:${b.id}`,
    group: remoteGroup,
    disabled: !!b.processing_state && b.processing_state !== 'VALID',
  }))
  for (const f of files)
    if (f.kind === 'ipa') out.push({ label: `${f.name} · ${formatSize(f.size)}`, value: `file:${f.id}`, group: localGroup })
  return out
}

export function attachBody(choice: string, builds: Build[]): AttachBody {
  if (choice.startsWith('remote:')) {
    const id = choice.slice('remote:'.length)
    const b = builds.find((x) => x.id === id)
    return { build_id: id, build_number: b?.build_number || b?.version || '' }
  }
  if (choice.startsWith('file:')) return { file_id: choice.slice('file:'.length) }
  return { file_id: choice }
}

// After every read of the list the selection stays where it is when that
// localization still exists, else falls to the first one.
export function selectedAfterRead(selected: string, list: Localization[]): string {
  if (selected && list.some((l) => l.id === selected)) return selected
  return list[0]?.id || ''
}

export function mediaCounts(list: Localization[]): { screenshots: number; previews: number } {
  let screenshots = 0
  let previews = 0
  for (const l of list) {
    for (const s of l.screenshot_sets || []) screenshots += s.screenshots?.length || 0
    for (const p of l.preview_sets || []) previews += p.previews?.length || 0
  }
  return { screenshots, previews }
}

export type BadgeVariant = 'success' | 'warning' | 'destructive' | 'secondary'
const WARN = new Set(['WAITING_FOR_REVIEW', 'IN_REVIEW', 'PENDING_DEVELOPER_RELEASE'])
export function editorStateVariant(s: string | null | undefined): BadgeVariant {
  if (s === 'READY_FOR_SALE') return 'success'
  if (s && WARN.has(s)) return 'warning'
  if (s === 'DEVELOPER_REJECTED' || s === 'MISSING_METADATA') return 'destructive'
  return 'secondary'
}

export const exportFileName = (v: EditorVersion | null | undefined, id: string) => `metadata-${v?.version_string || id}.zip`

// The text fields of a localization the form edits.
export const TEXT_FIELDS = ['name', 'subtitle', 'description', 'keywords', 'promotional_text', 'whats_new', 'support_url'] as const
export type TextField = (typeof TEXT_FIELDS)[number]

export const TRANSLATE_FIELDS: [TextField, string][] = [
  ['name', 'apps.appName'],
  ['subtitle', 'version.subtitle'],
  ['description', 'version.description'],
  ['keywords', 'version.keywords'],
  ['promotional_text', 'version.promo'],
  ['whats_new', 'version.whatsNew'],
  ['support_url', 'version.supportUrl'],
]

// What a localization save sends: the record as it stands in the page,
// every key of it, so the engine stores all seven texts as shown.
export function localizationSaveBody(l: Localization): Record<string, unknown> {
  const body: Record<string, unknown> = { ...l }
  for (const f of TEXT_FIELDS) body[f] = l[f] ?? ''
  return body
}

// The texts as last read from the engine, per localization id: a field
// differs from it exactly when the user changed it and has not saved.
export type Baseline = Map<string, Record<TextField, string>>

export function textsOf(l: Localization): Record<TextField, string> {
  const o = {} as Record<TextField, string>
  for (const f of TEXT_FIELDS) o[f] = l[f] ?? ''
  return o
}

export function baselineOf(list: Localization[]): Baseline {
  return new Map(list.map((l) => [l.id, textsOf(l)]))
}

export function changedFields(l: Localization, baseline: Baseline): TextField[] {
  const base = baseline.get(l.id)
  if (!base) return []
  return TEXT_FIELDS.filter((f) => (l[f] ?? '') !== base[f])
}

export function dirtyIds(list: Localization[], baseline: Baseline): Set<string> {
  return new Set(list.filter((l) => changedFields(l, baseline).length > 0).map((l) => l.id))
}

// A fresh read replaces the list; edits the user made to other locales and
// has not saved are carried over onto it, so saving one locale does not
// throw away the texts typed into another. `saved` names the one just
// saved, whose fresh record wins.
export function mergeUnsaved(fresh: Localization[], old: Localization[], baseline: Baseline, saved = ''): Localization[] {
  const edits = new Map<string, Partial<Record<TextField, string>>>()
  for (const l of old) {
    if (l.id === saved) continue
    const fields = changedFields(l, baseline)
    if (fields.length) edits.set(l.id, Object.fromEntries(fields.map((f) => [f, l[f] ?? ''])))
  }
  return fresh.map((l) => (edits.has(l.id) ? { ...l, ...edits.get(l.id) } : l))
}

export function unusedLocales(locales: string[], list: Localization[]): string[] {
  const used = new Set(list.map((l) => l.locale))
  return locales.filter((c) => !used.has(c))
}

export function newTranslateForm(list: Localization[], selected: string): TranslateBody {
  const sel = list.find((l) => l.id === selected)
  return {
    source_locale: sel?.locale || list[0]?.locale || '',
    target_locales: [],
    fields: ['name', 'subtitle', 'description', 'keywords', 'whats_new'],
    overwrite: false,
  }
}

export function toggled(list: string[], value: string, on: boolean): string[] {
  if (on) return list.includes(value) ? list : [...list, value]
  return list.filter((v) => v !== value)
}

export function filterLocales(locales: string[], text: string): string[] {
  const q = text.toLowerCase()
  return q ? locales.filter((c) => c.toLowerCase().includes(q)) : locales
}

export const allTargets = (locales: string[], source: string) => locales.filter((c) => c !== source)

const BASICS_KEYS = ['build_number', 'release_type', 'phased_release', 'copyright', 'review_detail'] as const

export function basicsChanged(form: BasicsBody, base: BasicsBody): boolean {
  return BASICS_KEYS.some((k) => form[k] !== base[k])
}

// The basics form after a fresh read of the version: a field the user
// changed and has not saved keeps the typed value, unless the engine's own
// value moved since the last read (an attach sets the build number), in
// which case the engine's wins. Everything else takes the fresh value.
export function mergeBasics(form: BasicsBody, base: BasicsBody, fresh: BasicsBody): BasicsBody {
  const out = { ...fresh }
  for (const k of BASICS_KEYS) if (form[k] !== base[k] && fresh[k] === base[k]) out[k] = form[k]
  return out
}
