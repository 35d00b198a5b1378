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
