// Game Center of one app: the switches, leaderboards and achievements, and
// each item's localizations.
import { apiFetch, withRefresh } from '@/lib/api'
import { appPath } from './apps'

export interface GameCenterItem {
  id: string
  name: string
  reference: string
  sort_order?: string
  points?: number
}

export interface GameCenterConfig {
  enabled?: boolean
  challenges?: boolean
  leaderboards?: GameCenterItem[] | null
  achievements?: GameCenterItem[] | null
}

export interface GameCenterLocalization {
  id?: string
  locale: string
  name: string
  formatter_override?: string
  formatter_suffix?: string
  before_earned_description?: string
  after_earned_description?: string
}

export type GameCenterKind = 'leaderboards' | 'achievements'

const json = (method: string, body: unknown) => ({ method, body: JSON.stringify(body) })
const base = (appId: string) => `${appPath(appId)}/game-center`
const item = (appId: string, kind: GameCenterKind, id: string) => `${base(appId)}/${kind}/${encodeURIComponent(id)}`

export const getGameCenter = (appId: string, force = false) => apiFetch<GameCenterConfig | null>(withRefresh(base(appId), force))
export const saveGameCenter = (appId: string, body: GameCenterConfig) => apiFetch<unknown>(base(appId), json('PUT', body))
export const updateGameCenterItem = (appId: string, kind: GameCenterKind, id: string, body: Record<string, unknown>) =>
  apiFetch<unknown>(item(appId, kind, id), json('PATCH', body))
export const deleteGameCenterItem = (appId: string, kind: GameCenterKind, id: string) =>
  apiFetch<unknown>(item(appId, kind, id), { method: 'DELETE' })
export const getGameCenterLocalizations = (appId: string, kind: GameCenterKind, id: string) =>
  apiFetch<GameCenterLocalization[] | null>(`${item(appId, kind, id)}/localizations`)
export const saveGameCenterLocalization = (appId: string, kind: GameCenterKind, id: string, body: GameCenterLocalization) =>
  apiFetch<unknown>(`${item(appId, kind, id)}/localizations`, json('PUT', body))
export const deleteGameCenterLocalization = (appId: string, kind: GameCenterKind, id: string, locId: string) =>
  apiFetch<unknown>(`${item(appId, kind, id)}/localizations/${encodeURIComponent(locId)}`, { method: 'DELETE' })
