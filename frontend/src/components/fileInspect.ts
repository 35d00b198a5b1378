// How the inspection dialog reads an inspection: the certificate a filing
// asks for, key descriptions, summary rows by kind and property-list rows.
import { formatDate } from '@/lib/format'

type Translate = (key: string, named?: Record<string, unknown>) => string
export type Info = Record<string, any>

const list = (v: unknown): any[] => (Array.isArray(v) ? v : [])
const isObject = (v: unknown): v is Record<string, any> => v !== null && typeof v === 'object' && !Array.isArray(v)

// The profile of a mobileprovision is the info itself; an ipa carries one.
export function profileOf(kind: string, info: Info | null | undefined): Info | null {
  if (!info) return null
  if (kind === 'mobileprovision') return info
  return isObject(info.mobileprovision) ? info.mobileprovision : null
}

export function signingCerts(info: Info | null | undefined): any[] {
  if (!info) return []
  const own = list(info.signing_certificates)
  return own.length ? own : list(info.code_signature?.signing_certificates)
}

// The certificate whose fingerprint and public key an app filing asks for.
export function filingCert(kind: string, info: Info | null | undefined): Info | null {
  if (!info) return null
  if (kind === 'p12' || kind === 'cer') return info
  const profile = profileOf(kind, info)
  const dev = list(profile?.developer_certificates)
  const pool = dev.length ? dev : signingCerts(info)
  return pool.find((c) => c && c.public_key_pem) || pool[0] || null
}

export function keyDescription(t: Translate, c: Info | null | undefined): string {
  if (!c) return ''
  const parts: string[] = []
  const head = [c.key_algorithm ? String(c.key_algorithm).toUpperCase() : '', c.key_bits ? `${c.key_bits} bit` : ''].filter(Boolean).join(' ')
  if (head) parts.push(head)
  if (c.key_exponent !== undefined && c.key_exponent !== null && c.key_exponent !== '') parts.push(`e = ${c.key_exponent}`)
  if (c.key_matched) parts.push(t('files.keyMatched'))
  return parts.join(' · ')
}

export interface Row {
  label: string
  value: string
}

const text = (v: unknown) => (v === undefined || v === null || v === '' ? '—' : String(v))
const joined = (sep: string, ...v: unknown[]) => v.filter((x) => x !== undefined && x !== null && x !== '').map(String).join(sep)

export function plistRootType(v: unknown): string {
  if (v === null || v === undefined) return 'Null'
  if (Array.isArray(v)) return 'Array'
  if (typeof v === 'boolean') return 'Boolean'
  if (typeof v === 'number') return 'Number'
  if (isObject(v)) return 'Dict'
  return 'String'
}

export function plistValue(v: unknown): string {
  if (v === null || v === undefined) return '—'
  if (typeof v === 'boolean') return v ? 'true' : 'false'
  if (typeof v === 'object') return JSON.stringify(v, null, 2)
  return String(v)
}

export function summaryRows(t: Translate, kind: string, info: Info | null | undefined): Row[] {
  const i = info || {}
  const row = (label: string, value: unknown): Row => ({ label, value: text(value) })
  const arch = list(i.architectures).join(', ')
  switch (kind) {
    case 'ipa':
      return [
        row('Bundle ID', i.bundle_id),
        row(t('files.verBuild'), joined(' / ', i.version, i.build)),
        row(t('files.mainApp'), i.app_bundle),
        row(t('files.minOS'), i.minimum_os),
        row(t('files.fileCount'), i.file_count),
        row(t('files.archLabel'), arch),
      ]
    case 'pkg':
      return [
        row('Bundle ID', i.bundle_id || i.package_identifier),
        row(t('files.verBuild'), joined(' / ', i.version, i.build)),
        row(t('common.name'), i.title || i.product_name || i.display_name),
        row(t('files.minOS'), i.minimum_os),
        row(t('files.fileCount'), i.file_count),
        row(t('files.archLabel'), arch),
      ]
    case 'mobileprovision':
      return [
        row(t('files.kind'), i.type),
        row(t('files.teamLabel'), joined(' · ', i.team_name, list(i.team_id).join(' · '))),
        row('UUID', i.uuid),
        row(t('files.expiryLabel'), i.expiration_date ? formatDate(i.expiration_date) : ''),
        row(t('files.daysLeftLabel'), profileDaysLeft(i, t)),
        row(t('files.devicesCountLabel'), i.device_count),
      ]
    case 'p12':
    case 'cer':
      return [
        row(t('files.certCN'), i.common_name),
        row('Team ID', i.team_id),
        row(t('files.serialNo'), i.serial_no),
        row(t('files.issuerLabel'), i.issuer),
        row(t('files.validUntil'), i.not_after ? formatDate(i.not_after) : ''),
        row(t('files.keyLabel'), keyDescription(t, i)),
      ]
    case 'plist': {
      const root = i.plist
      const rows = [row(t('files.plistRootType'), plistRootType(root)), row(t('files.plistKeyCount'), isObject(root) ? Object.keys(root).length : Array.isArray(root) ? root.length : 0)]
      if (isObject(root)) {
        if (root.CFBundleIdentifier !== undefined) rows.push(row('Bundle ID', root.CFBundleIdentifier))
        const name = root.CFBundleDisplayName ?? root.CFBundleName ?? root.Name
        if (name !== undefined) rows.push(row(t('common.name'), name))
        if (root.CFBundleShortVersionString !== undefined || root.CFBundleVersion !== undefined)
          rows.push(row(t('files.verBuild'), joined(' / ', root.CFBundleShortVersionString, root.CFBundleVersion)))
        const min = root.MinimumOSVersion ?? root.LSMinimumSystemVersion
        if (min !== undefined) rows.push(row(t('files.minOS'), min))
      }
      return rows
    }
    default:
      return []
  }
}

export interface PlistRow {
  key: string
  type: string
  value: string
}

export function plistRows(root: unknown): PlistRow[] {
  const entry = (key: string, v: unknown): PlistRow => ({ key, type: plistRootType(v), value: plistValue(v) })
  if (Array.isArray(root)) return root.map((v, i) => entry(`[${i}]`, v))
  if (isObject(root)) return Object.entries(root).map(([k, v]) => entry(k, v))
  return [entry('(root)', root)]
}

export function filterPlist(rows: readonly PlistRow[], search: string): PlistRow[] {
  const q = search.trim().toLowerCase()
  if (!q) return rows as PlistRow[]
  return rows.filter((r) => r.key.toLowerCase().includes(q) || r.value.toLowerCase().includes(q))
}

export function filterUdids(udids: readonly string[], search: string): string[] {
  const q = search.trim().toLowerCase()
  return q ? udids.filter((u) => u.toLowerCase().includes(q)) : (udids as string[])
}

export interface DaysBadge {
  variant: 'destructive' | 'warning' | 'success'
  text: string
}

// A profile's remaining time: expired, a week or less, or more.
export function profileDays(t: Translate, p: Info): DaysBadge {
  if (p.expired) return { variant: 'destructive', text: t('certs.expired') }
  const days = typeof p.days_left === 'number' ? p.days_left : 999
  return { variant: days <= 7 ? 'warning' : 'success', text: `${t('files.remainingLabel')} ${days} ${t('common.daysUnit')}` }
}

export function entitlementValue(v: unknown): string {
  if (Array.isArray(v)) return v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', ')
  if (isObject(v)) return JSON.stringify(v)
  return plistValue(v)
}

export function certRowKey(c: Info, i: number): string {
  return c.sha1 || c.serial_no || `${c.common_name || c.subject_dn || ''}#${i}`
}

export function certName(c: Info): string {
  return c.common_name || c.subject_dn || c.issuer || '—'
}

// Days left on a profile; one past its expiry has none left and says so
// rather than counting below zero.
export function profileDaysLeft(i: { days_left?: unknown; expired?: unknown }, t: (key: string) => string): string {
  if (i.expired === true || (typeof i.days_left === 'number' && i.days_left < 0)) return t('certs.expired')
  if (i.days_left === undefined || i.days_left === null) return ''
  return `${i.days_left} ${t('common.daysUnit')}`
}

// The name a browser saves a download under: the characters file systems
// refuse become "_", and blanks and dots are trimmed from both ends, as
// browsers do with a link's download name. Naming the file by this, and
// saying the same name, keeps the message true to what was saved.
export function savedFileName(name: string | null | undefined, fallback: string): string {
  const safe = String(name ?? '')
    .replace(/[\u0000-\u001f\u007f"*/:<>?\\|]/g, '_')
    .replace(/^[\s.]+|[\s.]+$/g, '')
  return safe || fallback
}
