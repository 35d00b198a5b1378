// What the overview counts: the account's lists and the stored files, and
// the release readiness of one app.
import { apiFetch, withRefresh } from '@/lib/api'
import { getCerts } from './certs'
import { getDevices } from './devices'
import { getProfiles } from './profiles'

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
const orEmpty = async <T>(load: Promise<T[] | null>): Promise<T[]> => {
  try {
    const v = await load
    return Array.isArray(v) ? v : []
  } catch {
    return []
  }
}

// The five lists at once; the file list is never forced.
export const overviewLists = (force: boolean) =>
  Promise.all([
    orEmpty(apiFetch<{ id: string }[] | null>(withRefresh('/api/account/apps', force))),
    orEmpty<unknown>(getCerts({}, force)),
    orEmpty<unknown>(getDevices(force)),
    orEmpty<unknown>(getProfiles(force)),
    orEmpty(apiFetch<FileRow[] | null>('/api/files')),
  ])

// The id goes into the query as it stands.
export const getReadiness = (appId: string) => apiFetch<Partial<Readiness>>('/api/account/readiness?app_id=' + appId)
