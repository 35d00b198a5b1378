// App records of the active team.
import { apiFetch, withRefresh } from '@/lib/api'

export interface AppVersionRef {
  id: string
  version_string?: string
  state?: string
}

export interface App {
  id: string
  name: string
  bundle_id: string
  sku?: string
  primary_locale?: string
  platform?: string
  status?: string
  icon_url?: string
  versions?: AppVersionRef[] | null
}

export interface AppCreateBody {
  name: string
  bundle_id: string
  sku: string
  primary_locale: string
  platform: string
  company_name: string
}

export const getApps = (force = false) => apiFetch<App[] | null>(withRefresh('/api/account/apps', force))
export const createApp = (body: AppCreateBody) =>
  apiFetch<App>('/api/account/apps', { method: 'POST', body: JSON.stringify(body) })

export interface Version {
  id: string
  app_id?: string
  version_string: string
  build_number?: string
  platform?: string
  state?: string
  release_type?: string
  localizations?: unknown[] | null
  created_at?: string
}

export interface AppDetail extends App {
  versions?: Version[] | null
}

export interface ReadinessCheck {
  key: string
  ok: boolean
  title?: string
  hint?: string
}

export interface Readiness {
  score: number
  checks?: ReadinessCheck[] | null
}

export interface VersionCreateBody {
  version_string: string
  build_number: string
  release_type: string
  platform: string
  copy_from: string
}

export const appPath = (id: string) => `/api/account/apps/${encodeURIComponent(id)}`
export const versionPath = (id: string) => `/api/account/versions/${encodeURIComponent(id)}`
const post = (path: string) => apiFetch<unknown>(path, { method: 'POST', body: '{}' })

export const getApp = (id: string, force = false) => apiFetch<AppDetail>(withRefresh(appPath(id), force))
export const getReadiness = (appId: string) =>
  apiFetch<Readiness>(`/api/account/readiness?app_id=${encodeURIComponent(appId)}`)
export const createVersion = (appId: string, body: VersionCreateBody) =>
  apiFetch<Version>(`${appPath(appId)}/versions`, { method: 'POST', body: JSON.stringify(body) })
export const submitVersion = (id: string) => post(`${versionPath(id)}/submit`)
export const publishVersion = (id: string) => post(`${versionPath(id)}/publish`)
export const cancelVersionReview = (id: string) => post(`${versionPath(id)}/cancel-review`)
