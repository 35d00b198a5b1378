// Bundle IDs of the active team and the capability catalogue.
import { apiFetch, withRefresh } from '@/lib/api'

export interface Capability {
  key: string
  title?: string
  description?: string
}

export interface Bundle {
  id: string
  identifier: string
  name?: string
  capabilities?: string[] | null
  created_at?: string
}

export interface BundleCreateBody {
  identifier: string
  name: string
  capabilities: string[]
}

const bundlePath = (id: string) => `/api/account/bundles/${encodeURIComponent(id)}`

export const getBundleCapabilities = () => apiFetch<Capability[] | null>('/api/account/bundle-capabilities')
export const getBundles = (force = false) => apiFetch<Bundle[] | null>(withRefresh('/api/account/bundles', force))
export const createBundle = (body: BundleCreateBody) =>
  apiFetch<Bundle>('/api/account/bundles', { method: 'POST', body: JSON.stringify(body) })
export const updateBundle = (id: string, body: { name: string; capabilities: string[] }) =>
  apiFetch<Bundle>(bundlePath(id), { method: 'PUT', body: JSON.stringify(body) })
export const deleteBundle = (id: string) =>
  apiFetch<{ deleted: string; linked_profiles: string[] | null }>(bundlePath(id), { method: 'DELETE' })
