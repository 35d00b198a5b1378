// What the profiles page derives: type and bundle options, the badge of a
// profile, the devices shown in the form and the request it sends.
import type { Bundle } from '@/api/bundles'
import type { Device } from '@/api/devices'
import type { Profile, ProfileRequest, ProfileType } from '@/api/profiles'
import { expiryBadge, type ExpiryBadge } from '@/lib/labels'

type Translate = (key: string, named?: Record<string, unknown>) => string

// Development and Ad Hoc profiles list devices (exact case, as the types
// are sent).
export const needsDevices = (type: string) => type.includes('DEVELOPMENT') || type.includes('ADHOC')

export const bundleOptions = (bundles: readonly Bundle[]) =>
  bundles.map((b) => ({ label: `${b.name || ''} · ${b.identifier}`, value: b.id, description: b.identifier }))

export const typeOptions = (rows: readonly ProfileType[]) =>
  rows.map((r) => ({ label: r.title || r.type, value: r.type, description: `${r.platform || ''} · ${r.type}` }))

export const typeLabel = (rows: readonly ProfileType[], type: string | undefined) =>
  rows.find((r) => r.type === type)?.title || type || ''

export function shownDevices(devices: readonly Device[], search: string): Device[] {
  const q = search.trim().toLowerCase()
  if (!q) return devices.slice()
  return devices.filter((d) => (d.name || '').toLowerCase().includes(q) || (d.udid || '').toLowerCase().includes(q))
}

export const enabledUdids = (devices: readonly Device[]) =>
  devices.filter((d) => d.enabled && d.udid).map((d) => d.udid as string)

// A status other than ACTIVE wins over the expiry; without either there is
// no badge.
export function profileBadge(t: Translate, p: Pick<Profile, 'status' | 'expires_at'>): ExpiryBadge | null {
  const status = p.status || ''
  if (status !== '' && status !== 'ACTIVE') return { variant: 'destructive', text: status }
  return expiryBadge(t, p.expires_at, (d) => `${d} ${t('common.daysUnit')}`)
}

export interface ProfileForm {
  bundle_id_id: string
  type: string
  name: string
  device_ids: string[]
}

// The body of creation and ensure: the chosen type row's platform added
// when it has one; devices only for types that list them.
export function buildRequest(form: ProfileForm, types: readonly ProfileType[]): ProfileRequest {
  const body: ProfileRequest = {
    bundle_id_id: form.bundle_id_id,
    type: form.type,
    name: form.name,
    device_ids: needsDevices(form.type) ? [...form.device_ids] : [],
  }
  const platform = types.find((r) => r.type === form.type)?.platform
  if (platform) body.platform = platform
  return body
}

export const listLength = (v: unknown[] | null | undefined) => (Array.isArray(v) ? v.length : 0)
