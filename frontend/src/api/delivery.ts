// The engine's local file store, its inspection and install routes, UDID
// capture sessions, the LAN addresses and the push test console.
import { apiFetch, uploadFile, type UploadOptions } from '@/lib/api'

export interface FileRecord {
  id: string
  name: string
  kind: string
  size: number
  created_at?: string
}

export interface UploadReply {
  file: FileRecord
  install_url?: string
  bundle_id?: string
  build?: string
  asc_upload_id?: string
  asc_skipped_reason?: string
  upload_logs?: string[] | null
}

export interface LogEntry {
  time?: string
  message: string
}

export interface InstallOptions {
  https_itms_services?: string
  itms_services?: string
  manifest_url?: string
  https_enabled?: boolean
  ca_url?: string
  warnings?: string[] | null
  usb?: {
    devices?: { id: string; name?: string; udid?: string }[] | null
    connected_devices?: { udid: string; name?: string; product_type?: string; ios_version?: string }[] | null
    supported?: boolean
    libimobiledevice?: boolean
    hint?: string
  } | null
}

export interface FileInfo {
  locked?: boolean
  message?: string
  inspection?: { kind?: string; name?: string; size?: number; info?: any; signing_certificates?: any[] | null }
  install_options?: { warnings?: string[] | null } | null
}

export interface PreflightReply {
  ok: boolean
  checks?: { key: string; ok: boolean; detail?: string }[] | null
}

export interface UsbInstallReply {
  ok: boolean
  output?: string
  error?: string
  hint?: string
}

const filePath = (id: string) => `/api/files/${encodeURIComponent(id)}`
const post = (body: unknown) => ({ method: 'POST', body: JSON.stringify(body) })

export const getFiles = () => apiFetch<FileRecord[] | null>('/api/files')
export const uploadStoredFile = (file: File, fields: Record<string, string>, force: boolean, onProgress?: (p: number) => void, options: UploadOptions = {}) =>
  uploadFile<UploadReply>(force ? '/api/files?force=1' : '/api/files', file, fields, onProgress, options)
export const deleteStoredFile = (id: string) => apiFetch(filePath(id), { method: 'DELETE' })
export const fileDownloadUrl = (id: string) => `${filePath(id)}/download`
const passwordQuery = (password?: string) => (password ? `?password=${encodeURIComponent(password)}` : '')
export const inspectFile = (id: string, password?: string) => apiFetch<any>(`${filePath(id)}/inspect${passwordQuery(password)}`)
export const fileInfo = (id: string, password?: string) => apiFetch<FileInfo>(`${filePath(id)}/info${passwordQuery(password)}`)
export const exportKey = (id: string, password: string, kind: 'public' | 'private') =>
  apiFetch<{ pem: string; filename: string }>(`${filePath(id)}/export-key`, post({ password, kind }))
export const installOptions = (id: string) => apiFetch<InstallOptions>(`${filePath(id)}/install-options`)
export const installPreflight = (id: string, udid: string) => apiFetch<PreflightReply>(`${filePath(id)}/install-preflight`, post({ udid }))
export const installUsb = (id: string, udid: string) => apiFetch<UsbInstallReply>(`${filePath(id)}/install-usb`, post({ udid }))

export const getUploadLogs = () => apiFetch<LogEntry[] | null>('/api/logs?scope=upload')
export const clearLogs = () => apiFetch('/api/logs', { method: 'DELETE' })

export const attachBuild = (versionId: string, fileId: string, buildNumber: string) => {
  const body: Record<string, string> = { file_id: fileId }
  if (buildNumber.trim()) body.build_number = buildNumber.trim()
  return apiFetch(`/api/account/versions/${encodeURIComponent(versionId)}/build`, post(body))
}
export const getApps = () => apiFetch<{ id: string; name?: string; bundle_id?: string }[] | null>('/api/account/apps')
export const getVersions = (appId: string) =>
  apiFetch<{ id: string; version_string?: string; state?: string }[] | null>(`/api/account/apps/${encodeURIComponent(appId)}/versions`)

// UDID capture sessions.
export interface UdidSession {
  id: string
  code?: string
  state?: string
  udid?: string
  device_name?: string
  created_at?: string
  expires_at?: string
}

const sessionPath = (id: string) => `/api/local/udid-sessions/${encodeURIComponent(id)}`
export const getUdidSessions = () => apiFetch<UdidSession[] | null>('/api/local/udid-sessions')
export const createUdidSession = (body: { reuse?: boolean; replace?: boolean }) =>
  apiFetch<{ session: UdidSession; reused?: boolean; install_url?: string }>('/api/local/udid-sessions', post(body))
export const cancelUdidSession = (id: string) => apiFetch(`${sessionPath(id)}/cancel`, { method: 'POST' })
export const deleteUdidSession = (id: string) => apiFetch(sessionPath(id), { method: 'DELETE' })
export const clearUnfinishedSessions = () => apiFetch<{ deleted?: number }>('/api/local/udid-sessions?scope=unfinished', { method: 'DELETE' })
export const completeUdidSession = (id: string, body: { device_name: string; udid: string }) =>
  apiFetch<{ device?: unknown }>(`${sessionPath(id)}/complete`, post(body))
export const getLanAddresses = () =>
  apiFetch<{ addresses?: { interface: string; address: string }[] | null; install_port?: number }>('/api/local/lan-addresses')

// Push test console.
export interface PushChannel {
  id: string
  name: string
  auth_mode?: string
  cert_id?: string
  key_id?: string
  env?: string
  bundle_id?: string
}
export interface PushCert {
  id: string
  name?: string
  display_name?: string
  serial_no?: string
  has_p12?: boolean
}
export interface PushDevice {
  id: string
  name?: string
  token?: string
  tags?: string[] | null
  created_at?: string
}
export interface PushRecord {
  id: string
  title?: string
  body?: string
  token?: string
  status?: string
  error?: string
  created_at?: string
}

const channelPath = (id: string) => `/api/account/push/channels/${encodeURIComponent(id)}`
export const getPushChannels = () => apiFetch<PushChannel[] | null>('/api/account/push/channels')
export const getPushCerts = () => apiFetch<PushCert[] | null>('/api/account/push/eligible-certs')
export const createPushChannel = (body: Record<string, unknown>) => apiFetch<PushChannel>('/api/account/push/channels', post(body))
export const deletePushChannel = (id: string) => apiFetch(channelPath(id), { method: 'DELETE' })
export const getPushDevices = (id: string) => apiFetch<PushDevice[] | null>(`${channelPath(id)}/devices`)
export const getPushHistory = (id: string) => apiFetch<PushRecord[] | null>(`${channelPath(id)}/history`)
export const createPushDevice = (id: string, body: { name: string; token: string; tags: string[] }) =>
  apiFetch(`${channelPath(id)}/devices`, post(body))
export const deletePushDevice = (id: string, deviceId: string) =>
  apiFetch(`${channelPath(id)}/devices/${encodeURIComponent(deviceId)}`, { method: 'DELETE' })
export const sendPush = (id: string, body: { title: string; body: string; device_id: string; tag: string }) =>
  apiFetch<{ sent?: number; mode?: string; records?: PushRecord[] | null }>(`${channelPath(id)}/send`, post(body))
export const unlockPushCert = (certId: string, password: string) =>
  apiFetch('/api/account/push/unlock-cert', post({ cert_id: certId, password }))
