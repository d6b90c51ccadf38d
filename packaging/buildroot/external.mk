include $(BR2_EXTERNAL_PTZ_HANDLER_PATH)/package/ptz-handler/ptz-handler.mk
