// Provisioning profiles: the type catalogue, the list, creation (with or
// without reuse), the cleanup, rebuild, download and deletion.
import { apiFetch, downloadFile, withRefresh } from '@/lib/api'

export interface ProfileType {
  type: string
  title?: string
  platform?: string
  devices?: boolean
}

export interface Profile {
  id: string
  name?: string
  uuid?: string
  bundle_id?: string
  bundle_id_id?: string
  type?: string
  platform?: string
  status?: string
  device_ids?: string[] | null
  certificate_ids?: string[] | null
  expires_at?: string
  created_at?: string
}

export interface ProfileRequest {
  bundle_id_id: string
  type: string
  name: string
  device_ids: string[]
  platform?: string
}

export interface CleanupIssue {
  id?: string
  name?: string
  bundle_id?: string
  type?: string
  problems?: string[] | null
}

export interface CleanupResult {
  dry_run?: boolean
  checked?: number
  issues?: CleanupIssue[] | null
  removed?: string[] | null
  rebuilt?: Profile[] | null
  errors?: string[] | null
}

const profilePath = (id: string) => `/api/account/profiles/${encodeURIComponent(id)}`

export const getProfileTypes = () => apiFetch<ProfileType[] | null>('/api/account/profile-types')
export const getProfiles = (force = false) => apiFetch<Profile[] | null>(withRefresh('/api/account/profiles', force))
export const createProfile = (body: ProfileRequest) =>
  apiFetch<Profile>('/api/account/profiles', { method: 'POST', body: JSON.stringify(body) })
export const ensureProfile = (body: ProfileRequest) =>
  apiFetch<{ profile: Profile; created: boolean }>('/api/account/profiles/ensure', { method: 'POST', body: JSON.stringify(body) })
export const cleanupProfiles = (dryRun: boolean, rebuild: boolean) =>
  apiFetch<CleanupResult>('/api/account/profiles/cleanup', {
    method: 'POST',
    body: JSON.stringify({ dry_run: dryRun, rebuild: !dryRun && rebuild }),
  })
// No body: the engine keeps the old name.
export const rebuildProfile = (id: string) => apiFetch<Profile>(`${profilePath(id)}/rebuild`, { method: 'POST' })
export const downloadProfile = (id: string, name: string) =>
  downloadFile(`${profilePath(id)}/download`, `${name}.mobileprovision`)
export const deleteProfile = (id: string) => apiFetch<{ deleted: string }>(profilePath(id), { method: 'DELETE' })
