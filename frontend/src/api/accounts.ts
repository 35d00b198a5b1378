// Identity, sign-in and sign-out, saved accounts.
import { apiFetch } from '@/lib/api'
import type { Account, Identity, Mode } from './types'

export const getIdentity = () => apiFetch<Identity>('/api/identity')

export interface LoginReply {
  account?: Account | null
  mode?: Mode
  requires_2fa?: boolean
  [k: string]: unknown
}

export const postLogin = (body: Record<string, unknown>) =>
  apiFetch<LoginReply>('/api/login', { method: 'POST', body: JSON.stringify(body) })

export const post2FA = (body: Record<string, unknown>) =>
  apiFetch<LoginReply>('/api/2fa/submit', { method: 'POST', body: JSON.stringify(body) })

// Sent with the body "{}": a POST without a body carries no JSON content
// type, and sign-out should look like every other JSON call.
export const postLogout = () => apiFetch('/api/logout', { method: 'POST', body: '{}' })

export interface SavedAccount {
  id: string
  display_name?: string
  apple_id?: string
  key_id?: string
  mode?: string
  team_name?: string
  team_id?: string
  last_used_at?: string
  developer_type?: string
  has_portal_session?: boolean
  [k: string]: unknown
}

export interface AccountsReply {
  accounts: SavedAccount[] | null
  active_account_id?: string
}

export const listAccounts = () => apiFetch<AccountsReply>('/api/accounts')
export const activateAccount = (id: string) =>
  apiFetch(`/api/accounts/${encodeURIComponent(id)}/activate`, { method: 'POST' })
export const removeAccount = (id: string) => apiFetch(`/api/accounts/${encodeURIComponent(id)}`, { method: 'DELETE' })
export const trigger2FA = (sessionId: string) =>
  apiFetch('/api/2fa/trigger', { method: 'POST', body: JSON.stringify({ session_id: sessionId }) })

// The Apple connection of the active account, and the hybrid fallback.
export interface AppleStatus {
  logged_in?: boolean
  live?: boolean
  has_api_key?: boolean
  api_key_file?: string
  has_portal_session?: boolean
  hybrid_ready?: boolean
  team_name?: string
  team_id?: string
  proxy?: string
  fallback_account_id?: string
  [k: string]: unknown
}

export const getAppleStatus = () => apiFetch<AppleStatus>('/api/account/apple/status')
export const saveFallback = (id: string) =>
  apiFetch('/api/account/fallback', { method: 'POST', body: JSON.stringify({ fallback_account_id: id, global: true }) })
