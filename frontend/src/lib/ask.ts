// Confirmations the pages share: a delete that names what goes, and leaving
// edits that were never saved.
import { askConfirm } from '@/components/ui/confirm'
import { i18n } from '@/i18n'
import { checkText } from './checks'

export function confirmDelete(name: string | null | undefined): Promise<boolean> {
  const t = i18n.global.t
  return askConfirm({
    title: t('common.delete'),
    description: checkText('deleteConfirm', { name: (name || '').trim() || '—' }),
    confirmText: t('common.delete'),
    cancelText: t('common.cancel'),
    variant: 'destructive',
  })
}

export function confirmDiscard(): Promise<boolean> {
  return askConfirm({
    title: checkText('leaveTitle'),
    description: checkText('leaveDesc'),
    confirmText: checkText('leaveConfirm'),
    cancelText: checkText('stay'),
    variant: 'destructive',
  })
}
