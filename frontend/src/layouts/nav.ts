// The sidebar's navigation: groups (label key or none) and their entries.
import {
  AppWindow, BellRing, Fingerprint, FileBadge, FolderOpen, LayoutDashboard, ScanLine, Settings,
  ShieldCheck, Smartphone, CloudUpload, Users,
} from 'lucide-vue-next'
import type { Component } from 'vue'

export interface NavEntry {
  key: string
  to: string
  icon: Component
}

export interface NavGroup {
  label: string | null
  entries: NavEntry[]
}

export const navGroups: NavGroup[] = [
  {
    label: null,
    entries: [
      { key: 'nav.overview', to: '/', icon: LayoutDashboard },
      { key: 'nav.accounts', to: '/accounts', icon: Users },
    ],
  },
  {
    label: 'nav.signing',
    entries: [
      { key: 'nav.certs', to: '/certs', icon: ShieldCheck },
      { key: 'nav.profiles', to: '/profiles', icon: FileBadge },
      { key: 'nav.devices', to: '/devices', icon: Smartphone },
      { key: 'nav.bundles', to: '/bundles', icon: Fingerprint },
    ],
  },
  {
    label: 'nav.build',
    entries: [
      { key: 'nav.apps', to: '/apps', icon: AppWindow },
      { key: 'nav.upload', to: '/upload', icon: CloudUpload },
      { key: 'nav.push', to: '/push', icon: BellRing },
    ],
  },
  {
    label: 'nav.tools',
    entries: [
      { key: 'nav.udid', to: '/udid', icon: ScanLine },
      { key: 'nav.files', to: '/files', icon: FolderOpen },
      { key: 'nav.settings', to: '/settings', icon: Settings },
    ],
  },
]

// Every page of one app or version belongs to the Apps entry.
export function activeNav(path: string): string {
  if (path.startsWith('/apps/') || path.startsWith('/versions/')) return '/apps'
  return path
}

export const COLLAPSE_BELOW = 1100

// The sidebar state after a resize: narrow windows always collapse (not
// stored); wide ones expand unless the user chose explicitly.
export function collapsedFor(width: number, current: boolean, explicit: boolean): boolean {
  if (width < COLLAPSE_BELOW) return true
  return explicit ? current : false
}

export function avatarText(account: { display_name?: string; apple_id?: string } | null | undefined): string {
  const src = account?.display_name || account?.apple_id || 'VM'
  return Array.from(src).slice(0, 2).join('').toUpperCase()
}
