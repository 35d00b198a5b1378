// What the upload, files and UDID pages derive from engine data: accepted
// names, kind badges, filters and totals, device merging, the QR loader.
import type { FileRecord, InstallOptions } from '@/api/delivery'

export const ACCEPTED = ['.ipa', '.pkg', '.p12', '.pfx', '.cer', '.der', '.crt', '.pem', '.mobileprovision', '.provisionprofile', '.plist']
export const ACCEPT_ATTR = ACCEPTED.join(',')
export const CHIPS = ['.ipa', '.pkg', '.p12', '.cer', '.mobileprovision', '.plist']

export function isAccepted(name: string): boolean {
  const lower = name.toLowerCase()
  return ACCEPTED.some((ext) => lower.endsWith(ext))
}

export type BadgeVariant = 'success' | 'warning' | 'info' | 'secondary' | 'destructive'

export function kindVariant(kind: string | undefined): BadgeVariant {
  switch (kind) {
    case 'ipa':
    case 'pkg':
      return 'success'
    case 'p12':
    case 'cer':
      return 'warning'
    case 'mobileprovision':
    case 'plist':
      return 'info'
    default:
      return 'secondary'
  }
}

// The tint of a file's kind icon.
export function kindTint(kind: string | undefined): string {
  if (kind === 'ipa' || kind === 'pkg') return 'bg-emerald-50 text-emerald-600 dark:bg-emerald-950/50 dark:text-emerald-300'
  if (kind === 'p12' || kind === 'cer') return 'bg-amber-50 text-amber-600 dark:bg-amber-950/50 dark:text-amber-300'
  return 'bg-muted text-fg-3'
}

export function profileTypeVariant(type: string | undefined): BadgeVariant {
  switch (type) {
    case 'Development':
      return 'success'
    case 'Ad Hoc':
      return 'warning'
    case 'Enterprise':
      return 'destructive'
    default:
      return 'info'
  }
}

export function filterFiles(rows: readonly FileRecord[], search: string, kind: string): FileRecord[] {
  const q = search.trim().toLowerCase()
  return rows.filter((f) => {
    if (kind !== 'all' && f.kind !== kind) return false
    if (!q) return true
    return [f.name, f.kind, f.id].some((v) => (v || '').toLowerCase().includes(q))
  })
}

// The size and IPA totals describe the whole store, whatever the filter.
export function fileTotals(rows: readonly FileRecord[]) {
  let size = 0
  let ipa = 0
  for (const f of rows) {
    size += Number(f.size) || 0
    if (f.kind === 'ipa') ipa++
  }
  return { size, ipa }
}

// The over-the-air link a phone can open: the trusted HTTPS form first.
export function otaLink(o: InstallOptions | null | undefined, withManifest = false): string {
  if (!o) return ''
  return o.https_itms_services || o.itms_services || (withManifest ? o.manifest_url || '' : '')
}

export const udidKey = (u: string | null | undefined) => (u || '').replace(/-/g, '').trim().toUpperCase()

export interface MergedDevice {
  udid: string
  name: string
  ios_version: string
  product_type: string
}

// Registered, connected and detected devices in one list keyed by the UDID's
// normal form; a later source fills in and overrides, but never blanks a
// value an earlier one knew.
export function mergeDevices(...sources: (readonly { udid?: string; name?: string; ios_version?: string; product_type?: string }[] | null | undefined)[]): MergedDevice[] {
  const byKey = new Map<string, MergedDevice>()
  for (const list of sources) {
    for (const d of list || []) {
      const key = udidKey(d.udid)
      if (!key) continue
      const prev = byKey.get(key)
      byKey.set(key, {
        udid: d.udid || prev?.udid || '',
        name: d.name || prev?.name || '',
        ios_version: d.ios_version || prev?.ios_version || '',
        product_type: d.product_type || prev?.product_type || '',
      })
    }
  }
  return [...byKey.values()]
}

// A typed UDID worth offering for registration: 24 or 40 characters in
// normal form, and not a registered device yet.
export function offerRegistration(udid: string, registered: readonly { udid?: string }[]): boolean {
  const key = udidKey(udid)
  if (key.length !== 24 && key.length !== 40) return false
  return !registered.some((d) => udidKey(d.udid) === key)
}

// The QR generator loads on first use only.
let qr: Promise<typeof import('qrcode')> | null = null
export function loadQr(): Promise<unknown> {
  qr ??= import('qrcode').catch((e) => {
    qr = null
    throw e
  })
  return qr
}
export async function qrImage(text: string, width: number): Promise<string> {
  const mod: any = await loadQr()
  const lib = mod.toDataURL ? mod : mod.default
  return lib.toDataURL(text, { margin: 1, width })
}

export function logLine(entry: { time?: string; message?: string }): string {
  const msg = entry?.message ?? ''
  if (!entry?.time) return msg
  const d = new Date(entry.time)
  if (Number.isNaN(d.getTime())) return msg
  const pad = (n: number) => String(n).padStart(2, '0')
  return `[${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}] ${msg}`
}

// A failed upload's status as the panels read it: a conflict also when only
// the engine's code says so.
export function failureStatus(e: any): number {
  const status = typeof e?.status === 'number' ? e.status : 0
  if (status === 409 || e?.payload?.code === 'CONFLICT') return 409
  return status
}

export function failureLogs(e: any): string[] {
  const logs = e?.payload?.logs
  return Array.isArray(logs) ? logs.map(String) : []
}
