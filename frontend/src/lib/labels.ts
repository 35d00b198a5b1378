// Shared labels of status codes and expiry dates, used by every list page.
import { daysLeft } from './format'

type Translate = (key: string, named?: Record<string, unknown>) => string
type Exists = (key: string) => boolean

// The bundle's text for an App Store or asset state, else the code itself.
// The first states have their own group; the later ones sit with the other
// codes.
export function stateLabel(t: Translate, te: Exists, code: string | null | undefined, empty = ''): string {
  if (!code) return empty
  for (const key of [`states.${code}`, `codes.states.${code}`]) if (te(key)) return t(key)
  return code
}

// The bundle's label of a type or kind code (a purchase type, a group type,
// a data type…), from the group `codes.<kind>`, else `fallback`, else the
// code itself.
export function codeLabel(t: Translate, te: Exists, kind: string, code: string | null | undefined, fallback = ''): string {
  if (!code) return fallback
  const key = `codes.${kind}.${code}`
  return te(key) ? t(key) : fallback || code
}

// A translation function that looks each plain key up once: long lists ask
// for the same few labels on every row. Keys with named values are passed
// on as they are.
export function onceEach(t: Translate): Translate {
  const seen = new Map<string, string>()
  return (key, named) => {
    if (named) return t(key, named)
    let text = seen.get(key)
    if (text === undefined) seen.set(key, (text = t(key)))
    return text
  }
}

export interface ExpiryBadge {
  variant: 'destructive' | 'warning' | 'success'
  text: string
}

// Expired (no days left), expiring (30 days or fewer, with the count) or
// valid, worded by the page when it shows the days; null without a
// readable date, which each page words itself.
export function expiryBadge(
  t: Translate,
  expiresAt: string | null | undefined,
  validText: (days: number) => string = () => t('certs.valid'),
): ExpiryBadge | null {
  const d = daysLeft(expiresAt)
  if (d === null) return null
  if (d <= 0) return { variant: 'destructive', text: t('certs.expired') }
  if (d <= 30) return { variant: 'warning', text: `${t('certs.expiring')} · ${d}d` }
  return { variant: 'success', text: validText(d) }
}

// Platforms as the filters name them; any other platform is shown as it
// came, as the filters show it.
const PLATFORM_NAMES: Record<string, string> = {
  IOS: 'iOS',
  MAC_OS: 'macOS',
  UNIVERSAL: 'Universal',
}
export function platformLabel(code: string | null | undefined): string {
  if (!code) return ''
  return PLATFORM_NAMES[code.toUpperCase()] || code
}

// The console's own agreements by id ("apple-developer" is
// codes.agreements.appleDeveloper); one App Store Connect lists keeps its
// own title.
export function agreementLabel(t: Translate, te: Exists, a: { id: string; title?: string }): string {
  const key = `codes.agreements.${a.id.replace(/-(\w)/g, (_, c: string) => c.toUpperCase())}`
  return te(key) ? t(key) : a.title || a.id
}

// A data type of the privacy declaration: the catalogue's key
// ("NSPrivacyCollectedDataTypePreciseLocation") or App Store Connect's
// category ("PRECISE_LOCATION") both name codes.dataTypes.PRECISE_LOCATION.
export function dataTypeLabel(t: Translate, te: Exists, code: string | null | undefined, fallback = ''): string {
  if (!code) return fallback
  const bare = code.replace(/^NSPrivacyCollectedDataType/, '')
  const upper = bare === code ? code : bare.replace(/([a-z0-9])([A-Z])/g, '$1_$2').toUpperCase()
  const key = `codes.dataTypes.${upper}`
  return te(key) ? t(key) : fallback || code
}
