// TestFlight of one app: beta groups and their testers, build distribution,
// and per build the "what to test" notes and the beta review submission.
import { apiFetch, withRefresh } from '@/lib/api'
import { appPath } from './apps'

export interface BetaTester {
  id: string
  email: string
  first_name?: string
  last_name?: string
  state?: string
}

export interface BetaGroup {
  id: string
  name: string
  type?: string
  public_link?: string
  public_link_enabled?: boolean
  feedback_enabled?: boolean
  distributed_build_ids?: string[] | null
  testers?: BetaTester[] | null
}

// The build fields this panel reads (the builds panel keeps the full record).
export interface BetaBuild {
  id: string
  version?: string
  build_number?: string
  beta_review_state?: string
}

export interface BetaNotes {
  notes?: Record<string, string> | null
  beta_review_state?: string
}

export interface BetaGroupBody {
  name: string
  type: string
  public_link_enabled: boolean
  feedback_enabled: boolean
}

export interface TesterBody {
  email: string
  first_name: string
  last_name: string
}

const json = (method: string, body: unknown) => ({ method, body: JSON.stringify(body) })
const groups = (appId: string) => `${appPath(appId)}/beta-groups`
const group = (appId: string, gid: string) => `${groups(appId)}/${encodeURIComponent(gid)}`
const build = (appId: string, bid: string) => `${appPath(appId)}/builds/${encodeURIComponent(bid)}`

export const getBetaGroups = (appId: string, force = false) => apiFetch<BetaGroup[] | null>(withRefresh(groups(appId), force))
export const getBetaBuilds = (appId: string, force = false) => apiFetch<BetaBuild[] | null>(withRefresh(`${appPath(appId)}/builds`, force))
export const createBetaGroup = (appId: string, body: BetaGroupBody) => apiFetch<unknown>(groups(appId), json('POST', body))
export const deleteBetaGroup = (appId: string, gid: string) => apiFetch<unknown>(group(appId, gid), { method: 'DELETE' })
export const addBetaTester = (appId: string, gid: string, body: TesterBody) => apiFetch<unknown>(`${group(appId, gid)}/testers`, json('POST', body))
export const removeBetaTester = (appId: string, gid: string, tid: string) =>
  apiFetch<unknown>(`${group(appId, gid)}/testers/${encodeURIComponent(tid)}`, { method: 'DELETE' })
export const distributeBuild = (appId: string, gid: string, buildId: string) =>
  apiFetch<unknown>(`${group(appId, gid)}/distribute`, json('POST', { build_id: buildId }))
export const getBetaNotes = (appId: string, bid: string) => apiFetch<BetaNotes | null>(`${build(appId, bid)}/beta-notes`)
export const saveBetaNotes = (appId: string, bid: string, body: { locale: string; whats_new: string }) =>
  apiFetch<unknown>(`${build(appId, bid)}/beta-notes`, json('PUT', body))
export const submitBetaReview = (appId: string, bid: string) =>
  apiFetch<{ beta_review_state?: string } | null>(`${build(appId, bid)}/beta-submit`, { method: 'POST', body: '{}' })
