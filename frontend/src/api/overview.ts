// What the overview counts: the account's lists and the stored files, and
// the release readiness of one app.
import { apiFetch, withRefresh } from '@/lib/api'

export interface FileRow {
  id: string
  name?: string
  kind?: string
  size?: number
  created_at?: string
  [k: string]: unknown
}

export interface ReadinessCheck {
  key: string
  ok?: boolean
  title?: string
  hint?: string
}

export interface Readiness {
  score: number
  checks: ReadinessCheck[]
  [k: string]: unknown
}

// A list that cannot be had counts as empty here.
const list = async <T>(path: string): Promise<T[]> => {
  try {
    const v = await apiFetch<T[] | null>(path)
    return Array.isArray(v) ? v : []
  } catch {
    return []
  }
}

export const overviewLists = (force: boolean) =>
  Promise.all([
    list<{ id: string }>(withRefresh('/api/account/apps', force)),
    list<unknown>(withRefresh('/api/account/certs', force)),
    list<unknown>(withRefresh('/api/account/devices', force)),
    list<unknown>(withRefresh('/api/account/profiles', force)),
    list<FileRow>('/api/files'),
  ])

// The id goes into the query as it stands.
export const getReadiness = (appId: string) => apiFetch<Partial<Readiness>>('/api/account/readiness?app_id=' + appId)
