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
