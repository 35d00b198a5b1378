// Signing certificates of the active team: the type catalogue, the list with
// its filters, issue, download, the cloud-backup mark and revocation.
import { apiFetch, downloadFile, withRefresh } from '@/lib/api'

export interface CertType {
  name: string
  title?: string
  group?: string
  platform?: string
  needsOwner?: boolean
}

export interface Certificate {
  id: string
  name?: string
  display_name?: string
  serial_no?: string
  type?: string
  platform?: string
  status?: string
  bundle_id?: string
  expires_at?: string
  created_at?: string
  has_p12?: boolean
  has_cer?: boolean
  cloud_backed_up?: boolean
}

export interface CertFilters {
  q?: string
  type?: string
  platform?: string
}

export interface CertCreateBody {
  type: string
  platform: string
  common_name: string
  password: string
  years: number
  cloud_backup: boolean
  bundle_id?: string
}

// The engine's shipped default PKCS#12 password; the create form starts
// with it so that the user sees (and can change) what the file will use.
export const DEFAULT_P12_PASSWORD = 'quorbend'

// The list route with the filters that are set, in the engine's order
// (q, type, platform), and refresh=1 last when forced.
export function certListPath(f: CertFilters = {}, force = false): string {
  const parts: string[] = []
  for (const key of ['q', 'type', 'platform'] as const) {
    const v = f[key]
    if (v) parts.push(`${key}=${encodeURIComponent(v)}`)
  }
  return withRefresh('/api/account/certs' + (parts.length ? '?' + parts.join('&') : ''), force)
}

export const getCertTypes = () => apiFetch<CertType[] | null>('/api/account/cert-types')
export const getCerts = (f: CertFilters = {}, force = false) => apiFetch<Certificate[] | null>(certListPath(f, force))
export const createCert = (body: CertCreateBody) =>
  apiFetch<Certificate & { password?: string }>('/api/account/certs', { method: 'POST', body: JSON.stringify(body) })

const certPath = (id: string) => `/api/account/certs/${encodeURIComponent(id)}`

// Saves the PKCS#12 file and returns the password the engine sent with it.
export const downloadCertP12 = (id: string, name: string) => downloadFile(`${certPath(id)}/download`, `${name}.p12`)
export const downloadCertCer = (id: string, name: string) =>
  downloadFile(`${certPath(id)}/download?format=cer`, `${name}.cer`)

export const setCertCloud = (id: string, backup: boolean) =>
  apiFetch<Certificate>(`${certPath(id)}/cloud`, { method: 'POST', body: JSON.stringify({ backup }) })
export const revokeCert = (id: string) =>
  apiFetch<{ revoked: string; affected_profiles: string[] | null }>(certPath(id), { method: 'DELETE' })
