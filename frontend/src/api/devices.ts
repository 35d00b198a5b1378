// Test devices of the active team, and the iOS devices attached over USB.
import { apiFetch, uploadFile, withRefresh } from '@/lib/api'

export interface Device {
  id: string
  name?: string
  udid?: string
  platform?: string
  status?: string
  enabled?: boolean
  model?: string
  created_at?: string
}

export interface DeviceCreateBody {
  name: string
  udid: string
  platform: string
  model: string
}

export interface DeviceFailure {
  udid?: string
  error?: string
  // The stable reason of the refusal, when the engine knows it by name.
  reason?: string
}

// Empty lists come as null from the bulk routes.
export interface DeviceImportResult {
  created?: Device[] | null
  failed?: DeviceFailure[] | null
  total?: number
}

export interface UsbDevice {
  udid: string
  name?: string
  product_type?: string
  ios_version?: string
}

export interface UsbProbe {
  devices?: UsbDevice[] | null
  usb_ready?: boolean
  transport?: string
  hint?: string
}

const devicePath = (id: string) => `/api/account/devices/${encodeURIComponent(id)}`

export const getDevices = (force = false) => apiFetch<Device[] | null>(withRefresh('/api/account/devices', force))
export const createDevice = (body: DeviceCreateBody) =>
  apiFetch<Device>('/api/account/devices', { method: 'POST', body: JSON.stringify(body) })
export const batchDevices = (devices: { name: string; udid: string }[]) =>
  apiFetch<DeviceImportResult>('/api/account/devices/batch', { method: 'POST', body: JSON.stringify({ devices }) })
export const importDevicesFile = (file: Blob) => uploadFile<DeviceImportResult>('/api/account/devices/import', file)
export const importDevicesText = (text: string) =>
  apiFetch<DeviceImportResult>('/api/account/devices/import', { method: 'POST', body: JSON.stringify({ text }) })
export const setDeviceEnabled = (id: string, enabled: boolean) =>
  apiFetch<Device>(devicePath(id), { method: 'PATCH', body: JSON.stringify({ enabled }) })
export const deleteDevice = (id: string) => apiFetch<{ deleted: string }>(devicePath(id), { method: 'DELETE' })
export const grantDeviceReset = () =>
  apiFetch<{ granted: boolean; at: string }>('/api/account/devices/reset-permission', { method: 'POST', body: '{}' })
export const resetDevices = () =>
  apiFetch<{ reset: boolean }>('/api/account/devices/reset', { method: 'POST', body: JSON.stringify({ confirm: true }) })

export const probeUsb = () => apiFetch<UsbProbe | null>('/api/local/idevices')
