// Labels and badge variants of the app cards.
export type BadgeVariant = 'success' | 'warning' | 'destructive' | 'secondary'

const PLATFORMS: Record<string, string> = {
  IOS: 'iOS',
  MAC_OS: 'macOS',
  TV_OS: 'tvOS',
  TVOS: 'tvOS',
  VISION_OS: 'visionOS',
}

// Older records and other tools write values we do not know; those are shown
// as they stand so nothing is hidden.
export function platformLabel(p: string | null | undefined): string {
  if (!p) return 'iOS'
  return PLATFORMS[p] ?? p
}

const SUCCESS = new Set(['READY_FOR_SALE', 'LIVE'])
const WARNING = new Set(['WAITING_FOR_REVIEW', 'IN_REVIEW', 'PENDING_DEVELOPER_RELEASE'])
const DANGER = new Set(['DEVELOPER_REJECTED', 'REJECTED', 'METADATA_REJECTED', 'MISSING_METADATA', 'INVALID_BINARY'])

export function statusVariant(s: string | null | undefined): BadgeVariant {
  if (!s) return 'secondary'
  if (SUCCESS.has(s)) return 'success'
  if (WARNING.has(s)) return 'warning'
  if (DANGER.has(s)) return 'destructive'
  return 'secondary'
}

export const LOCALE_OPTIONS = [
  { label: 'English (US)', value: 'en-US' },
  { label: '简体中文', value: 'zh-Hans' },
  { label: '繁體中文', value: 'zh-Hant' },
  { label: '日本語', value: 'ja' },
] as const

export const PLATFORM_OPTIONS = [
  { label: 'iOS', value: 'IOS' },
  { label: 'macOS', value: 'MAC_OS' },
  { label: 'tvOS', value: 'TV_OS' },
  { label: 'visionOS', value: 'VISION_OS' },
] as const

export const ASC_APPS_URL = 'https://appstoreconnect.apple.com/apps'

// A version row's badge: the same families as the app cards, with states
// nobody listed set apart in the neutral info colour.
export function versionStateVariant(s: string | null | undefined): BadgeVariant | 'info' {
  if (s === 'READY_FOR_SALE') return 'success'
  if (s === 'LIVE' || !s) return 'info'
  const v = statusVariant(s)
  return v === 'secondary' ? 'info' : v
}

const SUBMITTABLE = new Set(['PREPARE_FOR_SUBMISSION', 'DEVELOPER_REJECTED', 'REJECTED', 'METADATA_REJECTED', 'INVALID_BINARY', 'MISSING_METADATA'])
const IN_REVIEW = new Set(['WAITING_FOR_REVIEW', 'IN_REVIEW', 'PENDING_DEVELOPER_RELEASE'])

export interface VersionActions {
  submit: boolean
  publish: boolean
  cancelReview: boolean
}

export function versionActions(state: string | null | undefined): VersionActions {
  const s = state || ''
  return { submit: SUBMITTABLE.has(s), publish: s === 'PENDING_DEVELOPER_RELEASE', cancelReview: IN_REVIEW.has(s) }
}

export const APP_TABS = [
  ['versions', 'appOps.tabs.versions'],
  ['builds', 'appOps.tabs.builds'],
  ['info', 'appOps.tabs.info'],
  ['iap', 'appOps.tabs.iap'],
  ['pricing', 'appOps.tabs.pricing'],
  ['privacy', 'appOps.tabs.privacy'],
  ['testflight', 'appOps.tabs.testflight'],
  ['gamecenter', 'appOps.tabs.gameCenter'],
  ['marketing', 'appOps.tabs.marketing'],
  ['assets', 'appOps.tabs.assets'],
  ['reviews', 'appOps.tabs.reviews'],
] as const
