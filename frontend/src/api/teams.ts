// Teams of the active account and the engine's remote caches.
import { apiFetch } from '@/lib/api'
import type { Team } from './types'

export interface TeamsReply {
  teams: Team[] | null
  active_team_id?: string
}

export const getTeams = () => apiFetch<TeamsReply>('/api/account/teams')
export const activateTeam = (id: string) =>
  apiFetch(`/api/account/teams/${encodeURIComponent(id)}/activate`, { method: 'POST' })
export const clearCache = () => apiFetch('/api/account/cache/clear', { method: 'POST' })
