// The media tab's choices live as long as the editor page of one version, so
// leaving the tab and coming back keeps them.
import { reactive } from 'vue'
import { AUTO } from './mediaRules'

export interface MediaTabState {
  shotType: string
  previewType: string
  timeCode: string
  selected: string
}

const byVersion = new Map<string, MediaTabState>()

export function mediaTabState(versionId: string): MediaTabState {
  let s = byVersion.get(versionId)
  if (!s) {
    s = reactive({ shotType: AUTO, previewType: 'IPHONE_6_7', timeCode: '', selected: '' })
    // One editor at a time: states of versions left behind are dropped.
    byVersion.clear()
    byVersion.set(versionId, s)
  }
  return s
}
