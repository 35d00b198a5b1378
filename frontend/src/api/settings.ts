// Engine settings.
import { apiFetch } from '@/lib/api'
import type { Mode } from './types'

export const postMode = (mode: Mode) =>
  apiFetch<{ mode?: Mode }>('/api/settings/mode', { method: 'POST', body: JSON.stringify({ mode }) })

export interface LanAddress {
  interface: string
  address: string
}

export interface NetworkInfo {
  proxy?: string
  engine_port?: number
  install_port?: number
  upload_max_mb?: number
  proxy_enabled?: boolean
  lan_addresses?: LanAddress[] | null
  [k: string]: unknown
}

export interface ProxyTest {
  ok: boolean
  latency_ms?: number
  error?: string
}

export interface Agreement {
  id: string
  title?: string
  version?: string
  source?: string
  url?: string
  accepted?: boolean
  writable?: boolean
  read_only?: boolean
}

export interface AdvancedInfo {
  mode?: Mode
  data_dir?: string
  advanced?: Record<string, unknown> | null
  defaults?: Record<string, unknown> | null
}

export interface TranslateInfo {
  url?: string
  model?: string
  api_key_masked?: string
  has_api_key?: boolean
  configured?: boolean
  effective_model?: string
  env_fallback?: { url_set?: boolean; key_set?: boolean } | null
}

export interface EgressResult {
  ok: boolean
  ip?: string
  latency_ms?: number
  via?: string
  error?: string
}

const put = <T>(path: string, body: unknown) => apiFetch<T>(path, { method: 'PUT', body: JSON.stringify(body) })

export const getNetwork = () => apiFetch<NetworkInfo>('/api/settings/network')
export const putProxy = (proxy: string) => put<NetworkInfo>('/api/settings/network/proxy', { proxy })
export const testProxy = (proxy: string) =>
  apiFetch<ProxyTest>('/api/settings/network/proxy/test' + (proxy ? '?proxy=' + encodeURIComponent(proxy) : ''))
export const getEgress = () => apiFetch<EgressResult>('/api/settings/network/egress')
export const getAgreements = () => apiFetch<Agreement[] | null>('/api/settings/agreements')
export const putAgreements = (ids: string[], agreementId?: string) =>
  put<Agreement[] | null>('/api/settings/agreements', agreementId ? { ids, agreement_id: agreementId } : { ids })
export const getAdvanced = () => apiFetch<AdvancedInfo>('/api/settings/advanced')
export const putAdvanced = (obj: unknown) => put<AdvancedInfo>('/api/settings/advanced', obj)
export const getTranslate = () => apiFetch<TranslateInfo>('/api/settings/translate')
export const putTranslate = (body: Record<string, unknown>) => put<TranslateInfo>('/api/settings/translate', body)
