// The active account's App Store Connect API key: list, issue through the
// Apple ID session, import, export and delete.
import { apiFetch, downloadFile } from '@/lib/api'

export interface ApiKeyRow {
  key_id: string
  issuer_id?: string
  has_key?: boolean
  [k: string]: unknown
}

export const listApiKeys = () => apiFetch<{ keys: ApiKeyRow[] | null }>('/api/account/apikeys')
export const createApiKey = (body: { nickname: string; roles: string[]; all_apps: boolean }) =>
  apiFetch<{ key_id?: string }>('/api/account/apikeys/create', { method: 'POST', body: JSON.stringify(body) })
export const importApiKey = (body: Record<string, string>) =>
  apiFetch('/api/account/apikeys/import', { method: 'POST', body: JSON.stringify(body) })
export const deleteApiKey = () => apiFetch('/api/account/apikeys', { method: 'DELETE' })

// Saves the key file; the name it was saved under.
export async function exportApiKey(format: 'p8' | 'json'): Promise<string> {
  const name = format === 'p8' ? 'AuthKey.p8' : 'AuthKey.json'
  await downloadFile(`/api/account/apikeys/export?format=${format}`, name)
  return name
}
