// Records as the engine sends them (snake_case keys); only the members the
// console reads are typed.
export interface Account {
  id: string
  team_id?: string
  team_name?: string
  display_name?: string
  apple_id?: string
  has_api_key?: boolean
  [k: string]: unknown
}

export interface Team {
  id: string
  name?: string
  [k: string]: unknown
}

export type Mode = 'demo' | 'live'

export interface Health {
  status: string
  mode: Mode
  version: string
  uptime_seconds: number
}

export interface Identity {
  account: Account | null
  teams: Team[] | null
  mode: Mode
}
