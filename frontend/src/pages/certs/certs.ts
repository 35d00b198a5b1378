// What the certificates page derives from its rows: type labels and options,
// the validity badge and the form's rules.
import type { Bundle } from '@/api/bundles'
import type { CertType, Certificate } from '@/api/certs'
import { expiryBadge, type ExpiryBadge } from '@/lib/labels'

type Translate = (key: string, named?: Record<string, unknown>) => string
type Exists = (key: string) => boolean

export const isPushType = (type: string | undefined) => (type || '').toUpperCase().includes('PUSH')
export const isProductionPush = (type: string | undefined) => isPushType(type) && (type || '').toUpperCase().includes('PRODUCTION')

export const PLATFORMS = [
  { label: 'iOS', value: 'IOS' },
  { label: 'macOS', value: 'MAC_OS' },
  { label: 'Universal', value: 'UNIVERSAL' },
]

export function typeLabel(t: Translate, te: Exists, name: string | undefined, rows: readonly CertType[]): string {
  if (!name) return ''
  const key = `certs.typeNames.${name}`
  if (te(key)) return t(key)
  return rows.find((r) => r.name === name)?.title || name
}

export function typeDescription(t: Translate, te: Exists, row: CertType): string {
  const key = `certs.typeDescs.${row.name}`
  const platform = row.platform || ''
  return te(key) ? `${platform} · ${t(key)}` : platform
}

export function typeOptions(t: Translate, te: Exists, rows: readonly CertType[]) {
  return rows.map((r) => ({ label: typeLabel(t, te, r.name, rows), value: r.name, description: typeDescription(t, te, r), group: r.group }))
}

export const bundleOptions = (bundles: readonly Bundle[]) =>
  bundles.map((b) => ({ label: `${b.identifier} · ${b.name || ''}`, value: b.identifier, description: b.name || '' }))

// Revoked, else by the days left; a certificate without a readable expiry
// counts as expired.
export function certValidity(t: Translate, c: Pick<Certificate, 'status' | 'expires_at'>): ExpiryBadge {
  if ((c.status || '').toUpperCase() === 'REVOKED') return { variant: 'destructive', text: t('states.REVOKED') }
  const badge = expiryBadge(t, c.expires_at, (d) => `${t('certs.valid')} · ${d} ${t('common.daysUnit')}`)
  return badge || { variant: 'destructive', text: t('certs.expired') }
}

// The validity in years the engine is sent: 1 to 5, anything unreadable 1.
export function clampYears(value: unknown): number {
  const n = Math.trunc(Number(value))
  if (!Number.isFinite(n) || n < 1) return 1
  return Math.min(5, n)
}

// The platform the form takes when its type changes: the catalogue row's,
// else iOS for push types, else unchanged.
export function platformForType(type: string, rows: readonly CertType[], current: string): string {
  const row = rows.find((r) => r.name === type)
  if (row?.platform) return row.platform
  return isPushType(type) ? 'IOS' : current
}

export const displayName = (c: Pick<Certificate, 'display_name' | 'name'>) => c.display_name || c.name || ''
